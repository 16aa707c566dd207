#!/bin/sh
# Regenerates the certificate-file matrix beside this script with the tools people use:
# OpenSSL 3 (pkcs12, pkey, rsa, pkcs8) and NSS (pk12util from a temporary database).
# Passwords: "secret" unless a name says otherwise; nonascii files use "pässwörd€" (UTF-8).
set -eu
cd "$(dirname "$0")"
NONASCII="pässwörd€"
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT

# A CA, a leaf signed by it and an unrelated second leaf; RSA 2048.
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 7300 -subj "/CN=Quillet Test CA" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout leaf.key -out "$TMP/leaf.csr" -subj "/CN=Quillet Test Signer" 2>/dev/null
openssl x509 -req -in "$TMP/leaf.csr" -CA ca.crt -CAkey ca.key -CAcreateserial -out leaf.crt -days 7300 2>/dev/null
openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.crt -days 7300 -subj "/CN=Quillet Other" 2>/dev/null
rm -f ca.srl
for c in ca leaf other; do openssl x509 -in $c.crt -outform DER -out $c.der; done
openssl rsa -in leaf.key -traditional -outform DER -out leaf_pkcs1.der 2>/dev/null

# PKCS#12 matrix.
P12="openssl pkcs12 -export -inkey leaf.key -in leaf.crt"
$P12 -passout pass:secret -out default.p12
$P12 -passout pass:secret -legacy -out legacy.p12
$P12 -passout pass:secret -nomac -out nomac.p12
$P12 -passout pass:secret -macalg sha512 -out sha512.p12
$P12 -passout pass:secret -certpbe NONE -out certpbe_none.p12
$P12 -passout pass: -out empty.p12
$P12 -passout pass: -legacy -out empty_legacy.p12
$P12 -passout "pass:$NONASCII" -out nonascii.p12
$P12 -passout "pass:$NONASCII" -legacy -out nonascii_legacy.p12
$P12 -passout pass:secret -certfile ca.crt -out chain.p12
$P12 -passout pass:secret -iter 1 -maciter -out iter1.p12
# The CA before the leaf: OpenSSL always writes the key's certificate first, so the bags of an
# unencrypted, MAC-less export are reordered here.
$P12 -passout pass:secret -certfile ca.crt -nomac -certpbe NONE -keypbe NONE -out "$TMP/plain.p12"
python3 - "$TMP/plain.p12" chain_reversed.p12 <<'PY'
import sys
def tlv(b, i):
    tag = b[i]; n = b[i + 1]; j = i + 2
    if n & 0x80:
        k = n & 0x7F; n = int.from_bytes(b[j:j + k], 'big'); j += k
    return tag, j, j + n
def enc(tag, body):
    n = len(body)
    if n < 0x80: h = bytes([n])
    else:
        s = n.to_bytes((n.bit_length() + 7) // 8, 'big'); h = bytes([0x80 | len(s)]) + s
    return bytes([tag]) + h + body
def children(b, s, e):
    out = []
    while s < e:
        t, cs, ce = tlv(b, s); out.append(b[s:ce]); s = ce
    return out
d = open(sys.argv[1], 'rb').read()
_, s, e = tlv(d, 0); ver, auth = children(d, s, e)[:2]
_, s, e = tlv(auth, 0); oid, ctx = children(auth, s, e)
_, s, e = tlv(ctx, 0); _, s2, e2 = tlv(ctx, s)            # [0] -> OCTET STRING
safes_der = ctx[s2:e2]
_, s, e = tlv(safes_der, 0); safes = children(safes_der, s, e)
new = []
for ci in safes:
    _, s, e = tlv(ci, 0); coid, cctx = children(ci, s, e)
    _, s, e = tlv(cctx, 0); _, s2, e2 = tlv(cctx, s)
    bags_der = cctx[s2:e2]
    _, s, e = tlv(bags_der, 0); bags = children(bags_der, s, e)[::-1]
    body = enc(0x30, b''.join(bags))
    new.append(enc(0x30, coid + enc(0xA0, enc(0x04, body))))
safes2 = enc(0x30, b''.join(new[::-1]))
auth2 = enc(0x30, oid + enc(0xA0, enc(0x04, safes2)))
open(sys.argv[2], 'wb').write(enc(0x30, ver + auth2))
PY

# NSS: import into a fresh database and export with pk12util's defaults.
printf 'dbpass\n' > "$TMP/dbpw"; printf 'secret\n' > "$TMP/p12pw"
certutil -N -d "sql:$TMP" -f "$TMP/dbpw"
pk12util -i default.p12 -d "sql:$TMP" -k "$TMP/dbpw" -w "$TMP/p12pw" >/dev/null
NICK=$(certutil -L -d "sql:$TMP" | sed -n 's/^\(Quillet Test Signer.*\)  *u,u,u *$/\1/p' | sed 's/ *$//')
pk12util -o nss.p12 -n "$NICK" -d "sql:$TMP" -k "$TMP/dbpw" -w "$TMP/p12pw" >/dev/null

# PEM keys.
openssl pkey -in leaf.key -aes256 -passout pass:secret -out key_pkey_aes256.pem
openssl pkey -in leaf.key -aes256 -passout "pass:$NONASCII" -out key_pkey_nonascii.pem
openssl rsa -in leaf.key -traditional -aes128 -passout pass:secret -out key_rsa_aes128.pem 2>/dev/null
openssl rsa -in leaf.key -traditional -des3 -passout pass:secret -out key_rsa_des3.pem 2>/dev/null
# The pass phrase as one octet per character (Latin-1 "pässwörd"), the other accepted form.
printf 'p\344ssw\366rd' > "$TMP/latin1pw"
openssl rsa -in leaf.key -traditional -aes256 -passout "file:$TMP/latin1pw" -out key_rsa_latin1.pem 2>/dev/null
openssl pkcs8 -topk8 -in leaf.key -v2 aes-128-cbc -v2prf hmacWithSHA1 -passout pass:secret -out key_pkcs8_sha1.pem
openssl pkcs8 -topk8 -in leaf.key -v2 aes-192-cbc -v2prf hmacWithSHA512 -passout pass:secret -out key_pkcs8_sha512.pem
openssl pkcs8 -topk8 -in leaf.key -v1 PBE-SHA1-3DES -passout pass:secret -out key_pkcs8_v1_3des.pem
openssl pkcs8 -topk8 -in leaf.key -v2 des3 -passout pass:secret -outform DER -out key_pkcs8_des3.der
openssl pkcs8 -topk8 -in leaf.key -nocrypt -out key_nocrypt.pem

# Certificate plus key in one PEM file, and OpenSSL's "Bag Attributes" form.
cat leaf.crt key_rsa_aes128.pem > certkey.pem
cat ca.crt leaf.crt key_pkey_aes256.pem > chainkey.pem
openssl pkcs12 -in chain.p12 -passin pass:secret -passout pass:secret -out bagattrs.pem 2>/dev/null
rm -f ca.key other.key
