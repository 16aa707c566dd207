#!/bin/sh
# Makes the DER inputs of the ASN.1 tests with the openssl CLI, and the asn1parse listings that
# the tree's offsets, depths and lengths are checked against. Run from this folder.
set -e
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -outform DER -out key_pkcs8.der
mv key_pkcs8.der key_pkcs1.der
openssl pkcs8 -topk8 -nocrypt -inform DER -in key_pkcs1.der -outform DER -out key_pkcs8.der
openssl pkey -inform DER -in key_pkcs1.der -pubout -outform DER -out pubkey.der
openssl req -new -x509 -key key_pkcs1.der -keyform DER -subj "/C=ES/O=Quillet Test/CN=Quillet Test Signer" \
  -addext "keyUsage=critical,digitalSignature,nonRepudiation" -days 3650 -sha256 -outform DER -out cert.der
openssl x509 -inform DER -in cert.der -out cert.pem
openssl pkey -inform DER -in key_pkcs1.der -out key.pem
printf 'quillet content to sign\n' > content.txt
openssl cms -sign -binary -in content.txt -signer cert.pem -inkey key.pem -outform DER -nodetach -out cms_signed.der
openssl cms -sign -binary -in content.txt -signer cert.pem -inkey key.pem -outform DER -stream -out cms_signed_ber.der
rm -f cert.pem key.pem content.txt
for f in key_pkcs8 key_pkcs1 pubkey cert cms_signed cms_signed_ber; do
  openssl asn1parse -inform DER -in $f.der > $f.asn1parse
done
