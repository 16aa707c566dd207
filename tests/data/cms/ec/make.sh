#!/bin/sh
# Generates the elliptic-curve certificates and PKCS#12 files of the ECDSA tests with the openssl
# CLI and NSS's pk12util. Run from this folder:
#   sh make.sh
# The outputs are committed; rerunning makes new keys.
#   root.pem                  P-384 CA (ecdsa-with-SHA384)
#   <curve>.p12, <curve>.pem  a signer on each curve, PKCS#12 by `openssl pkcs12 -export`
#   p256-nss.p12              the P-256 signer as NSS writes it (imported, then `pk12util -o`)
#   p256.key                  the P-256 key as a traditional "EC PRIVATE KEY" PEM block (RFC 5915)
#   p256-pkcs8.key            the same key as an encrypted PKCS#8 "ENCRYPTED PRIVATE KEY" block
# Curves: p256 p384 p521 bp256 bp384 bp512. Every password is "test".
set -eu
cd "$(dirname "$0")"
rm -f ./*.pem ./*.key ./*.p12
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT

cat > "$T/ext.cnf" <<'CNF'
[ ca ]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
[ leaf ]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature, nonRepudiation
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid, issuer
CNF

openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out "$T/root.key"
openssl req -new -x509 -key "$T/root.key" -subj "/C=DE/O=Quillet Test/CN=Quillet Test EC Root" -sha384 \
  -days 7300 -config "$T/ext.cnf" -extensions ca -out root.pem

serial=0xEC01
for pair in p256:P-256 p384:P-384 p521:P-521 bp256:brainpoolP256r1 bp384:brainpoolP384r1 bp512:brainpoolP512r1; do
  n=${pair%%:*} curve=${pair#*:}
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:"$curve" -pkeyopt ec_param_enc:named_curve \
    -out "$T/$n.key"
  openssl req -new -key "$T/$n.key" -subj "/C=DE/O=Quillet Test/CN=Quillet Test EC Signer $curve" -out "$T/$n.csr"
  openssl x509 -req -in "$T/$n.csr" -CA root.pem -CAkey "$T/root.key" -set_serial "$serial" -sha384 \
    -days 6000 -extfile "$T/ext.cnf" -extensions leaf -out "$n.pem" 2>/dev/null
  openssl pkcs12 -export -inkey "$T/$n.key" -in "$n.pem" -certfile root.pem -passout pass:test -out "$n.p12"
  serial=$((serial + 1))
done

openssl ec -in "$T/p256.key" -out p256.key 2>/dev/null
openssl pkcs8 -topk8 -in "$T/p256.key" -passout pass:test -v2 aes-256-cbc -out p256-pkcs8.key

# The same P-256 signer through an NSS database.
mkdir "$T/db"
certutil -N -d "sql:$T/db" --empty-password
pk12util -i p256.p12 -d "sql:$T/db" -W test >/dev/null
pk12util -o p256-nss.p12 -n "$(certutil -L -d "sql:$T/db" | awk '/Signer P-256/ {sub(/ +u,u,u$/, ""); print; exit}')" \
  -d "sql:$T/db" -W test >/dev/null
