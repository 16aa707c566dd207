#!/bin/sh
# Regenerates the OpenSSL-made cipher and key-derivation vectors next to this script:
#   sym_openssl.txt  CIPHER EFFBITS KEY IV PLAINTEXT CIPHERTEXT   (CBC/CFB without padding, RC4 stream)
#   kdf_openssl.txt  KDF HASH PASSWORD SALT ITERATIONS ID LENGTH OUTPUT
# All fields are hexadecimal, "-" for an empty one. Needs the openssl 3 CLI with the legacy provider.
set -eu
cd "$(dirname "$0")"
LEGACY="-provider legacy -provider default"
hex() { od -An -v -tx1 | tr -d ' \n'; }
rnd() { openssl rand -hex "$1"; }

{
  echo "# made by make_vectors.sh with $(openssl version | cut -d' ' -f1-2)"
  for row in "DES-CBC des-cbc 8 8 0" "3DES-CBC des-ede3-cbc 24 8 0" "3DES-CFB des-ede3-cfb 24 8 0" \
              "RC2-CBC rc2-40-cbc 5 8 40" "RC2-CBC rc2-64-cbc 8 8 64" "RC2-CBC rc2-cbc 16 8 128" \
              "AES128-CBC aes-128-cbc 16 16 0" "AES192-CBC aes-192-cbc 24 16 0" "AES256-CBC aes-256-cbc 32 16 0" \
              "RC4 rc4 16 0 0" "RC4 rc4-40 5 0 0"; do
    set -- $row
    for len in 0 1 3; do
      key=$(rnd "$3")
      if [ "$1" = "3DES-CFB" ] || [ "$1" = "RC4" ]; then n=$((len * 8 + 5)); else n=$((len * $4 + $4)); fi
      pt=$(rnd "$n")
      if [ "$4" = 0 ]; then iv=-; ivopt=""; else iv=$(rnd "$4"); ivopt="-iv $iv"; fi
      ct=$(printf '%s' "$pt" | xxd -r -p | openssl enc -"$2" $LEGACY -K "$key" $ivopt -nopad | hex)
      echo "$1 $5 $key $iv $pt $ct"
    done
  done
} > sym_openssl.txt

{
  echo "# made by make_vectors.sh with $(openssl version | cut -d' ' -f1-2)"
  for h in SHA1 SHA224 SHA256 SHA384 SHA512; do
    for it in 1 2 1000; do
      pw=$(rnd 9); salt=$(rnd 16)
      out=$(openssl kdf -keylen 40 -kdfopt digest:$h -kdfopt hexpass:$pw -kdfopt hexsalt:$salt -kdfopt iter:$it PBKDF2 | tr -d ':\n' | tr A-F a-f)
      echo "PBKDF2 $h $pw $salt $it 0 40 $out"
      for id in 1 2 3; do
        # The PKCS#12 password form: big-endian UCS-2 of ASCII text with a zero terminator.
        bmp=$(printf 'pässwörd' | iconv -f UTF-8 -t UTF-16BE | hex)0000
        out=$(openssl kdf -keylen 70 -kdfopt digest:$h -kdfopt hexpass:$bmp -kdfopt hexsalt:$salt -kdfopt iter:$it -kdfopt id:$id PKCS12KDF | tr -d ':\n' | tr A-F a-f)
        echo "PKCS12 $h $bmp $salt $it $id 70 $out"
      done
    done
  done
  for h in MD5 SHA1; do
    for it in 1 7 1000; do
      pw=$(rnd 6); salt=$(rnd 8)
      out=$(openssl kdf -keylen 16 -kdfopt digest:$h -kdfopt hexpass:$pw -kdfopt hexsalt:$salt -kdfopt iter:$it $LEGACY PBKDF1 | tr -d ':\n' | tr A-F a-f)
      echo "PBKDF1 $h $pw $salt $it 0 16 $out"
    done
  done
  for pw in secret "pass phrase"; do
    salt=$(rnd 8)
    kv=$(openssl enc -aes-256-cbc -md md5 -pass "pass:$pw" -S "$salt" -P | sed -n 's/^\(key\|iv *\)=//p' | tr -d '\n' | tr A-F a-f)
    echo "PEM MD5 $(printf '%s' "$pw" | hex) $salt 1 0 48 $kv"
  done
} > kdf_openssl.txt
