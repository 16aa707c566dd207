#!/bin/sh
# Makes the RSA test data with the openssl CLI: for each key size a PKCS#1 RSAPrivateKey (DER),
# its RSAPublicKey and SubjectPublicKeyInfo (DER), a SHA-256 DigestInfo to sign and the PKCS#1
# v1.5 signature `openssl pkeyutl -sign` makes of it; for 2048 bits also an RSASSA-PSS signature
# (SHA-256, salt 32) and an RSAES-OAEP ciphertext (SHA-256, label "quillet") made by openssl.
# Keys are generated once and committed (8192-bit generation is too slow for a test run; the
# 24576-bit key, the largest modulus, came from `openssl genrsa 24576`, about half an hour); run
# from this folder: sh make.sh [sizes...]
set -eu
SIZES=${*:-"1024 1025 1536 2048 3072 4096 8192"}
printf 'The quick brown fox signs a PDF' > message.txt
# DigestInfo prefix for SHA-256 (RFC 8017 §9.2 note 1) followed by the digest.
{ printf '\060\061\060\015\006\011\140\206\110\001\145\003\004\002\001\005\000\004\040'; openssl dgst -sha256 -binary message.txt; } > digestinfo-sha256.bin
openssl dgst -sha256 -binary message.txt > digest-sha256.bin
for BITS in $SIZES; do
  if [ ! -f key-$BITS.der ]; then
    openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:$BITS -out key-$BITS.pem 2>/dev/null
    openssl rsa -in key-$BITS.pem -outform DER -traditional -out key-$BITS.der 2>/dev/null
    rm key-$BITS.pem
  fi
  openssl rsa -inform DER -in key-$BITS.der -RSAPublicKey_out -outform DER -out pub-$BITS.der 2>/dev/null
  openssl rsa -inform DER -in key-$BITS.der -pubout -outform DER -out spki-$BITS.der 2>/dev/null
  openssl pkeyutl -sign -inkey key-$BITS.der -keyform DER -in digestinfo-sha256.bin -out sig-$BITS.bin
done
if [ -f key-2048.der ]; then
  openssl pkeyutl -sign -inkey key-2048.der -keyform DER -in digest-sha256.bin -out pss-2048.bin \
    -pkeyopt rsa_padding_mode:pss -pkeyopt digest:sha256 -pkeyopt rsa_pss_saltlen:32
  openssl pkeyutl -encrypt -pubin -inkey spki-2048.der -keyform DER -in message.txt -out oaep-2048.bin \
    -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256 \
    -pkeyopt rsa_oaep_label:7175696c6c6574
fi
