#!/bin/sh
# Generates the certificate matrix of the pki tests with the openssl CLI, and for each
# certificate an .expect file with what openssl reports about it. Run from this folder:
#   sh make.sh
# The outputs are committed; rerunning makes new keys (and so new expectations).
set -eu
cd "$(dirname "$0")"
# "sh make.sh expect" rewrites only the .expect files of the certificates already here.
if [ "${1:-}" != expect ]; then
rm -f ./*.der ./*.expect ./*.bin ./*.key
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT

cat > "$T/ext.cnf" <<'CNF'
[ v3 ]
basicConstraints = critical, CA:TRUE, pathlen:2
keyUsage = critical, digitalSignature, nonRepudiation, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
[ leaf ]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature, nonRepudiation
extendedKeyUsage = clientAuth, emailProtection, codeSigning, timeStamping
subjectAltName = @alt
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid, issuer
crlDistributionPoints = URI:http://crl.example.test/ca.crl
authorityInfoAccess = OCSP;URI:http://ocsp.example.test/, caIssuers;URI:http://ca.example.test/ca.der
certificatePolicies = 1.3.6.1.4.1.99999.1.2, @pol
nsComment = "generated for tests"
nsCertType = client, email
[ alt ]
DNS.1 = signer.example.test
email.1 = signer@example.test
IP.1 = 192.0.2.7
URI.1 = https://example.test/signer
dirName.1 = altdir
[ altdir ]
CN = Alt Name
O = Example
[ pol ]
policyIdentifier = 2.23.140.1.2.1
CPS.1 = https://example.test/cps
[ constrained ]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign
nameConstraints = critical, permitted;DNS:.example.test, excluded;email:bad.example.test
policyConstraints = critical, requireExplicitPolicy:1, inhibitPolicyMapping:2
subjectKeyIdentifier = hash
CNF

key() { openssl genpkey -algorithm RSA -pkeyopt "rsa_keygen_bits:$2" -out "$T/$1.pem" 2>/dev/null; }
selfsign() { # name key subject digest extsection [extra args]
  n=$1 k=$2 s=$3 d=$4 e=$5; shift 5
  openssl req -new -x509 -key "$T/$k.pem" -subj "$s" "-$d" -days 7300 -config "$T/ext.cnf" \
    -extensions "$e" -outform DER -out "$n.der" "$@"
}
sign() { # name key subject issuer_name issuer_key digest extsection serial [req args]
  n=$1 k=$2 s=$3 in=$4 ik=$5 d=$6 e=$7 sr=$8; shift 8
  openssl req -new -key "$T/$k.pem" -subj "$s" -out "$T/$n.csr" "$@"
  openssl x509 -req -in "$T/$n.csr" -CA "$in.der" -CAform DER -CAkey "$T/$ik.pem" -set_serial "$sr" \
    "-$d" -days 3650 -extfile "$T/ext.cnf" -extensions "$e" -outform DER -out "$n.der" 2>/dev/null
}

# RSA of every size, one digest each.
for bits in 1024 2048 3072 4096 8192; do key "rsa$bits" "$bits"; done
selfsign rsa1024 rsa1024 "/C=DE/O=Quillet Tests/CN=RSA 1024" sha1 v3
selfsign rsa2048 rsa2048 "/C=DE/O=Quillet Tests/CN=RSA 2048" sha256 v3
selfsign rsa3072 rsa3072 "/C=DE/O=Quillet Tests/CN=RSA 3072" sha384 v3
selfsign rsa4096 rsa4096 "/C=DE/O=Quillet Tests/CN=RSA 4096" sha512 v3
selfsign rsa8192 rsa8192 "/C=DE/O=Quillet Tests/CN=RSA 8192" sha256 v3

# RSA-PSS: a PSS key, and an ordinary key signing with PSS.
openssl genpkey -algorithm RSA-PSS -pkeyopt rsa_keygen_bits:2048 -out "$T/pss.pem" 2>/dev/null
selfsign rsapss_key pss "/CN=RSA-PSS key" sha256 v3
selfsign rsapss_sig rsa2048 "/CN=RSA-PSS signature" sha256 v3 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32

# Elliptic curves (parsed only).
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$T/ec256.pem"
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out "$T/ec384.pem"
selfsign ec256 ec256 "/CN=EC P-256" sha256 v3
selfsign ec384 ec384 "/CN=EC P-384" sha384 v3

# Version 1 with a negative-looking serial, and a long serial.
openssl req -new -key "$T/rsa1024.pem" -subj "/CN=Version One" -out "$T/v1.csr"
openssl x509 -req -in "$T/v1.csr" -signkey "$T/rsa1024.pem" -set_serial -128 -days 3650 -outform DER -out v1.der 2>/dev/null
selfsign longserial rsa1024 "/CN=Long Serial" sha256 v3 -set_serial 0x7f0102030405060708090a0b0c0d0e0f10111213

# String types of names.
selfsign name_utf8 rsa1024 "/C=DE/O=Grüße GmbH/CN=Jürgen Müller" sha256 v3 -utf8
printf '[ req ]\nstring_mask = default\ndistinguished_name = dn\n[ dn ]\n' > "$T/mask.cnf"
cat "$T/ext.cnf" >> "$T/mask.cnf"
openssl req -new -x509 -key "$T/rsa1024.pem" -utf8 -subj "/C=DE/O=Gruesse/CN=Jürgen Müller" -days 3650 \
  -config "$T/mask.cnf" -extensions v3 -outform DER -out name_teletex.der
openssl req -new -x509 -key "$T/rsa1024.pem" -utf8 -subj "/C=JP/O=テスト/CN=日本語の名前" -days 3650 \
  -config "$T/mask.cnf" -extensions v3 -outform DER -out name_bmp.der
selfsign name_multi rsa1024 "/C=DE/O=Multi/OU=Unit+CN=Multi Valued/emailAddress=multi@example.test" sha256 v3 -multivalue-rdn
selfsign name_twocn rsa1024 "/CN=First CN/O=Two Names/CN=Second CN" sha256 v3

# A chain: root, intermediate, leaf with the common extensions; a name-constrained CA.
key root 2048
key inter 2048
key leaf 2048
selfsign root root "/C=DE/O=Quillet Tests/CN=Test Root CA" sha256 v3
sign inter inter "/C=DE/O=Quillet Tests/CN=Test Intermediate CA" root root sha256 v3 2
sign leaf leaf "/C=DE/O=Quillet Tests/OU=Signing/CN=Test Signer/emailAddress=signer@example.test" inter inter sha256 leaf 0x0badc0ffee
sign constrained leaf "/CN=Constrained CA" root root sha256 constrained 3
openssl rsa -in "$T/leaf.pem" -outform DER -traditional -out leaf.key 2>/dev/null

# Signatures over finished digests with the 2048-bit key (PKCS#1 v1.5, as openssl makes them).
openssl rsa -in "$T/rsa2048.pem" -outform DER -traditional -out rsa2048.key 2>/dev/null
openssl pkcs8 -topk8 -nocrypt -in "$T/rsa2048.pem" -outform DER -out rsa2048_pkcs8.key
printf 'The quick brown fox jumps over the lazy dog' > message.bin
for d in sha1 sha256 sha384 sha512; do
  openssl dgst "-$d" -binary message.bin > "digest_$d.bin"
  openssl pkeyutl -sign -inkey "$T/rsa2048.pem" -pkeyopt "digest:$d" -in "digest_$d.bin" -out "sig_$d.bin"
done

fi

# What openssl reports for each certificate.
for f in *.der; do
  n=${f%.der}
  t=$(openssl x509 -inform DER -in "$f" -noout -text)
  {
    echo "version=$(echo "$t" | sed -n 's/^ *Version: \([0-9]*\).*/\1/p')"
    echo "serial=$(openssl x509 -inform DER -in "$f" -noout -serial | cut -d= -f2)"
    echo "sha1=$(openssl x509 -inform DER -in "$f" -noout -fingerprint -sha1 | cut -d= -f2 | tr -d :)"
    echo "sha256=$(openssl x509 -inform DER -in "$f" -noout -fingerprint -sha256 | cut -d= -f2 | tr -d :)"
    echo "notBefore=$(openssl x509 -inform DER -in "$f" -noout -startdate | cut -d= -f2)"
    echo "notAfter=$(openssl x509 -inform DER -in "$f" -noout -enddate | cut -d= -f2)"
    echo "subjectCN=$(openssl x509 -inform DER -in "$f" -noout -subject -nameopt multiline,-esc_msb,utf8 | sed -n 's/.*commonName *= //p' | tail -1)"
    echo "issuerCN=$(openssl x509 -inform DER -in "$f" -noout -issuer -nameopt multiline,-esc_msb,utf8 | sed -n 's/.*commonName *= //p' | tail -1)"
    echo "subjectCount=$(openssl x509 -inform DER -in "$f" -noout -subject -nameopt multiline | tail -n +2 | sed 's/ + /\n/g' | wc -l)"
    echo "bits=$(echo "$t" | sed -n 's/.*Public-Key: (\([0-9]*\) bit).*/\1/p' | head -1)"
    echo "sigalg=$(echo "$t" | sed -n 's/^ *Signature Algorithm: *\([^ ]*\).*/\1/p' | head -1)"
    echo "$t" | grep -v 'X509v3 extensions' |
      sed -n 's/^ *\(X509v3 [A-Za-z ]*[a-z]\|Authority Information Access\|Netscape [A-Za-z ]*[a-z]\): *\(critical\)\{0,1\} *$/ext=\1 \2/p' |
      sed 's/ *$//'
    openssl asn1parse -inform DER -in "$f" | sed -n '2s/^ *\([0-9]*\):d=1 *hl= *\([0-9]*\) l= *\([0-9]*\).*/tbs=\1 \2 \3/p'
  } > "$n.expect"
done
