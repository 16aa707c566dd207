#!/bin/sh
# Makes the revocation test material in $1 with the openssl CLI, once per build: an RSA and an EC
# certification authority, an impostor CA with the RSA CA's name but another key, leaf certificates
# signed with PKCS#1 v1.5, RSASSA-PSS and ECDSA, a CRL of about three thousand entries with
# reasons, OCSP responder certificates (authorised, without the OCSPSigning purpose, from another
# CA) and the OCSP responders' databases. Nothing the tests check depends on the clock: times are
# compared with those of the CRLs and responses themselves.
set -e
D="$1"
mkdir -p "$D"
cd "$D"
q() { "$@" >/dev/null 2>&1; }
ca() { # name key subject
  q openssl req -x509 -newkey $2 -nodes -keyout "$1.key" -out "$1.pem" -days 30 -subj "$3" -sha256 \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -addext "subjectKeyIdentifier=hash"
}
ca rsa-ca rsa:2048 "/CN=Quillet Revocation RSA CA/O=Quillet Tests"
ca ec-ca "ec -pkeyopt ec_paramgen_curve:P-256" "/CN=Quillet Revocation EC CA/O=Quillet Tests"
ca impostor-ca rsa:2048 "/CN=Quillet Revocation RSA CA/O=Quillet Tests"
ca other-ca rsa:2048 "/CN=Quillet Other CA/O=Quillet Tests"

leaf() { # name CA serial subject key [x509 options...]; extensions come from $EXT
  n=$1 c=$2 s=$3 subj=$4 k=$5
  shift 5
  q openssl req -newkey $k -nodes -keyout "$n.key" -out "$n.csr" -subj "$subj"
  printf '%s\n' "authorityKeyIdentifier=keyid" "subjectKeyIdentifier=hash" ${EXT:-"keyUsage=critical,digitalSignature"} > "$n.ext"
  q openssl x509 -req -in "$n.csr" -CA "$c.pem" -CAkey "$c.key" -set_serial "$s" -out "$n.pem" -days 30 \
    -extfile "$n.ext" "$@"
  openssl x509 -in "$n.pem" -outform DER -out "$n.der"
}
leaf rsa-leaf rsa-ca 0x1001 "/CN=Quillet RSA Leaf" rsa:2048 -sha256
leaf revoked-leaf rsa-ca 0x1002 "/CN=Quillet Revoked Leaf" rsa:2048 -sha256
leaf unknown-leaf rsa-ca 0x1003 "/CN=Quillet Unknown Leaf" rsa:2048 -sha256
leaf pss-leaf rsa-ca 0x1004 "/CN=Quillet PSS Leaf" rsa:2048 -sha256 -sigopt rsa_padding_mode:pss \
  -sigopt rsa_pss_saltlen:32
leaf ec-leaf ec-ca 0x2001 "/CN=Quillet EC Leaf" "ec -pkeyopt ec_paramgen_curve:P-384" -sha384
leaf other-leaf other-ca 0x3001 "/CN=Quillet Other Leaf" rsa:2048 -sha256
EXT="extendedKeyUsage=OCSPSigning noCheck=ignored keyUsage=critical,digitalSignature" \
  leaf ocsp-resp rsa-ca 0x1100 "/CN=Quillet OCSP Responder" rsa:2048 -sha256
EXT="keyUsage=critical,digitalSignature" leaf ocsp-rogue rsa-ca 0x1101 "/CN=Quillet Rogue Responder" rsa:2048 -sha256
EXT="extendedKeyUsage=OCSPSigning keyUsage=critical,digitalSignature" \
  leaf ocsp-other other-ca 0x3100 "/CN=Quillet Other Responder" rsa:2048 -sha256
EXT="extendedKeyUsage=OCSPSigning keyUsage=critical,digitalSignature" \
  leaf ocsp-ec ec-ca 0x2100 "/CN=Quillet EC Responder" "ec -pkeyopt ec_paramgen_curve:P-256" -sha256
for c in rsa-ca ec-ca impostor-ca other-ca; do openssl x509 -in "$c.pem" -outform DER -out "$c.der"; done

# The CRL's database: revoked.txt lists serial (hex) and reason; the index lines follow it.
# Serials spread over 32 bits, so that many have the top bit set and are encoded with a 00 octet.
awk 'BEGIN {
  split("unspecified keyCompromise CACompromise affiliationChanged superseded cessationOfOperation certificateHold", R, " ")
  for (i = 1; i <= 3000; i++) {
    s = sprintf("%08X", (i * 2654435761) % 4294967296)
    r = R[(i % 7) + 1]
    printf "%s %s\n", s, r > "revoked.txt"
    printf "R\t491231235959Z\t240102030405Z,%s\t%s\tunknown\t/CN=Revoked %d\n", r, s, i > "index.txt"
  }
  # The revoked leaf, at the end.
  printf "1002 keyCompromise\n" > "revoked.txt"
  printf "R\t491231235959Z\t240102030405Z,keyCompromise\t1002\tunknown\t/CN=Quillet Revoked Leaf\n" > "index.txt"
}'
echo 1000 > crlnumber
cat > ca.cnf <<CNF
[ ca ]
default_ca = rsa
[ rsa ]
dir = $D
database = \$dir/index.txt
crlnumber = \$dir/crlnumber
certificate = \$dir/rsa-ca.pem
private_key = \$dir/rsa-ca.key
default_md = sha256
default_crl_days = 7
crl_extensions = crl_ext
[ ec ]
dir = $D
database = \$dir/ec-index.txt
crlnumber = \$dir/crlnumber
certificate = \$dir/ec-ca.pem
private_key = \$dir/ec-ca.key
default_md = sha384
default_crl_days = 7
crl_extensions = crl_ext
[ crl_ext ]
authorityKeyIdentifier = keyid:always
[ idp_ext ]
authorityKeyIdentifier = keyid:always
issuingDistributionPoint = critical, @idp
2.5.29.27 = critical, DER:02:02:0F:FF
[ idp ]
fullname = URI:http://crl.example.test/user.crl
onlyuser = TRUE
[ crit_ext ]
authorityKeyIdentifier = keyid:always
1.3.6.1.4.1.55555.1 = critical,DER:05:00
CNF
q openssl ca -config ca.cnf -gencrl -out crl.pem
openssl crl -in crl.pem -outform DER -out crl.der
# The same CA with an extension nobody understands, marked critical.
q openssl ca -config ca.cnf -gencrl -crlexts crit_ext -out crit-crl.pem
openssl crl -in crit-crl.pem -outform DER -out crit-crl.der
printf 'R\t491231235959Z\t240102030405Z,superseded\t2001\tunknown\t/CN=Quillet EC Leaf\n' > ec-index.txt
q openssl ca -config ca.cnf -name ec -gencrl -out ec-crl.pem
openssl crl -in ec-crl.pem -outform DER -out ec-crl.der
# A delta CRL limited to end-entity certificates, from the same database.
q openssl ca -config ca.cnf -gencrl -crlexts idp_ext -out idp-crl.pem
openssl crl -in idp-crl.pem -outform DER -out idp-crl.der
# A version 1 CRL without extensions from the RSA CA, and the empty index it comes from.
: > empty-index.txt
sed "s#index.txt#empty-index.txt#; /^crl_extensions/d; /^crlnumber/d" ca.cnf > v1.cnf
q openssl ca -config v1.cnf -gencrl -out v1-crl.pem
openssl crl -in v1-crl.pem -outform DER -out v1-crl.der

# The OCSP responder's database: rsa-leaf good, revoked-leaf revoked (keyCompromise); unknown-leaf
# is not listed.
printf 'V\t491231235959Z\t\t1001\tunknown\t/CN=Quillet RSA Leaf\n' > ocsp-index.txt
printf 'R\t491231235959Z\t240102030405Z,keyCompromise\t1002\tunknown\t/CN=Quillet Revoked Leaf\n' >> ocsp-index.txt
printf 'V\t491231235959Z\t\t2001\tunknown\t/CN=Quillet EC Leaf\n' > ocsp-ec-index.txt
