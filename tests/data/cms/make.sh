#!/bin/sh
# Generates the certificates and PKCS#12 files of the CMS tests with the openssl CLI. Run from
# this folder:
#   sh make.sh
# The outputs are committed; rerunning makes new keys.
#   root.pem, inter.pem          CA chain (RSA-2048)
#   leaf.p12 / leaf.key          RSA-2048 signer, PKCS#12 with the whole chain
#   leaf4096.p12 / leaf4096.key  RSA-4096 signer, PKCS#12 with the whole chain
#   pss.p12 / pss.key            RSA-PSS key (id-RSASSA-PSS SubjectPublicKeyInfo)
#   other.pem / other.key        self-signed, with the leaf's subject, issuer and serial
#   leaf.pem, leaf4096.pem, pss.pem, chain.pem (inter + root)
# The PKCS#12 password is "test".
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

openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out root.key 2>/dev/null
openssl req -new -x509 -key root.key -subj "/C=DE/O=Quillet Test/CN=Quillet Test Root" -sha256 -days 7300 \
  -config "$T/ext.cnf" -extensions ca -out root.pem
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$T/inter.key" 2>/dev/null
openssl req -new -key "$T/inter.key" -subj "/C=DE/O=Quillet Test/CN=Quillet Test Intermediate" -out "$T/inter.csr"
openssl x509 -req -in "$T/inter.csr" -CA root.pem -CAkey root.key -set_serial 0x1001 -sha256 -days 7000 \
  -extfile "$T/ext.cnf" -extensions ca -out inter.pem 2>/dev/null
cat inter.pem root.pem > chain.pem

# name keyalg-args serial subject
leaf() {
  n=$1 serial=$2 subj=$3; shift 3
  openssl genpkey "$@" -out "$n.key" 2>/dev/null
  openssl req -new -key "$n.key" -subj "$subj" -out "$T/$n.csr"
  openssl x509 -req -in "$T/$n.csr" -CA inter.pem -CAkey "$T/inter.key" -set_serial "$serial" -sha256 \
    -days 6000 -extfile "$T/ext.cnf" -extensions leaf -out "$n.pem" 2>/dev/null
  openssl pkcs12 -export -inkey "$n.key" -in "$n.pem" -certfile chain.pem -passout pass:test -out "$n.p12"
}
# A serial with the top bit set: written with a leading 0x00 that must survive as encoded.
leaf leaf 0x00C0FFEE01 "/C=DE/O=Quillet Test/OU=Signers/CN=Quillet Test Signer/emailAddress=signer@example.test" \
  -algorithm RSA -pkeyopt rsa_keygen_bits:2048
leaf leaf4096 0x4096 "/C=DE/O=Quillet Test/CN=Quillet Test Signer 4096" -algorithm RSA -pkeyopt rsa_keygen_bits:4096
leaf pss 0x7055 "/C=DE/O=Quillet Test/CN=Quillet Test PSS Signer" -algorithm RSA-PSS -pkeyopt rsa_keygen_bits:2048

# Same issuer name and serial as the leaf, another key.
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out other.key 2>/dev/null
openssl req -new -key other.key -subj "/C=DE/O=Quillet Test/CN=Quillet Test Intermediate" -out "$T/other.csr"
openssl x509 -req -in "$T/other.csr" -signkey other.key -set_serial 0x00C0FFEE01 -sha256 -days 6000 \
  -out other.pem 2>/dev/null
rm -f root.key
