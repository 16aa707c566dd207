#!/bin/sh
# Makes the test PKI of the loopback timestamp server in $1: a CA, a TSA certificate with the
# critical extended key usage timeStamping, TLS certificates for 127.0.0.1 and for another host,
# a chain of about 8 KB of extra certificates, and the openssl ts configuration.
set -e
D="$1"
mkdir -p "$D"
cd "$D"
q() { "$@" >/dev/null 2>&1; }
q openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 30 -subj "/CN=Quillet Test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
leaf() { # name subject extensions... (KEY: the -newkey argument, RSA-2048 by default)
  n=$1; s=$2; shift 2
  q openssl req -newkey ${KEY:-rsa:2048} -nodes -keyout "$n.key" -out "$n.csr" -subj "$s"
  printf '%s\n' "$@" > "$n.ext"
  q openssl x509 -req -in "$n.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -out "$n.pem" -days 30 -extfile "$n.ext"
}
leaf tsa "/CN=Quillet Test TSA/O=Quillet Tests" "extendedKeyUsage=critical,timeStamping" "keyUsage=critical,digitalSignature"
# A hostile authority whose name would drive a terminal (OSC window title, BEL, erase display).
leaf tsa-evil "/CN=$(printf 'Evil\033]0;pwned\007\033[2J TSA')/O=Quillet Tests" \
  "extendedKeyUsage=critical,timeStamping" "keyUsage=critical,digitalSignature"
# A client that signs its timestamp requests (CMS request format).
leaf requester "/CN=Quillet Test Requester/O=Quillet Tests" "keyUsage=critical,digitalSignature"
# An ECDSA timestamp authority (P-384).
KEY="ec -pkeyopt ec_paramgen_curve:P-384" leaf tsa-ec "/CN=Quillet Test EC TSA/O=Quillet Tests" \
  "extendedKeyUsage=critical,timeStamping" "keyUsage=critical,digitalSignature"
leaf server "/CN=127.0.0.1" "subjectAltName=IP:127.0.0.1,DNS:localhost" "extendedKeyUsage=serverAuth"
leaf other "/CN=other.example" "subjectAltName=DNS:other.example" "extendedKeyUsage=serverAuth"
: > bigchain.pem
for i in 1 2 3 4 5 6 7 8 9; do
  q openssl req -x509 -newkey rsa:2048 -nodes -keyout /dev/null -out "extra$i.pem" -days 30 -subj "/CN=Quillet Padding CA $i/O=Quillet Tests/OU=Chain padding"
  cat "extra$i.pem" >> bigchain.pem
done
cat ca.pem >> bigchain.pem
# Far more than a signature reserves room for.
for i in 1 2 3 4; do cat bigchain.pem; done > hugechain.pem
echo 01 > serial
section() { # name, extra certificates [, signer: tsa by default]
  cat <<CNF
[ $1 ]
dir = $D
serial = \$dir/serial
signer_cert = \$dir/${3:-tsa}.pem
signer_key = \$dir/${3:-tsa}.key
certs = \$dir/$2
signer_digest = sha256
default_policy = 1.2.3.4.1
other_policies = 1.2.3.4.2
digests = sha1, sha256, sha384, sha512
accuracy = secs:1
ordering = no
tsa_name = yes
ess_cert_id_chain = no
ess_cert_id_alg = sha256
CNF
}
{ printf '[ tsa ]\ndefault_tsa = tsa_ok\n'; section tsa_ok ca.pem; section tsa_big bigchain.pem; section tsa_huge hugechain.pem; section tsa_ec ca.pem tsa-ec; section tsa_evil ca.pem tsa-evil; } > ts.cnf
