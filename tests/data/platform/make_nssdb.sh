#!/usr/bin/env bash
# Builds a throw-away NSS database for the system store tests in DIR (argument 1):
#   alice   RSA-2048 leaf issued by "Quillet Test CA" (the CA is in the database without a key)
#   bob     RSA-4096 self-signed
#   old     RSA-2048, expired
#   ca      the CA certificate alone (no key: never listed)
#   pwdb/   a second database, protected by the password "dbpass", holding alice
#   Quillet Card:card  RSA-2048 on a SoftHSM2 token "Quillet Card" (PIN 1234), reached through
#                      OpenSC's PKCS#11 spy so that every C_Login is logged
#   ecdb/   a third database with elliptic-curve keys: erin (P-256, in the database itself) and,
#           on a SoftHSM2 token "Quillet EC Card" (PIN 1234, tokens under softhsm2-ec.conf),
#           "Quillet EC Card:ecard" (P-384)
#   pivdb/  a fourth database with "Quillet PIV:piv" (RSA-2048, PIN 1234, tokens under
#           softhsm2-piv.conf, through the spy): a key marked CKA_ALWAYS_AUTHENTICATE, which needs
#           a login for every signature, as PIV and qualified-signature cards do
# The keys stay beside the database (*.key.pem) as the oracle's copies. Needs openssl, certutil,
# pk12util, modutil, softhsm2-util and pkcs11-tool; the token part is skipped without the last two.
set -euo pipefail
dir="$1"
mkdir -p "$dir/db" "$dir/tokens"
cd "$dir"
q() { "$@" >/dev/null 2>&1; }

q openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key.pem -out ca.pem -days 3650 -subj "/CN=Quillet Test CA"
q openssl req -newkey rsa:2048 -nodes -keyout alice.key.pem -out alice.csr -subj "/CN=Alice Signer/O=Quillet"
q openssl x509 -req -in alice.csr -CA ca.pem -CAkey ca.key.pem -CAcreateserial -out alice.pem -days 365
q openssl req -x509 -newkey rsa:4096 -nodes -keyout bob.key.pem -out bob.pem -days 365 -subj "/CN=Bob Signer"
# Expired: valid for one day, ten years ago.
q openssl req -new -newkey rsa:2048 -nodes -keyout old.key.pem -out old.csr -subj "/CN=Old Signer"
mkdir -p oldca && : > oldca/index.txt && echo 01 > oldca/serial
printf '[ca]\ndefault_ca=d\n[d]\ndatabase=oldca/index.txt\nserial=oldca/serial\nnew_certs_dir=oldca\ndefault_md=sha256\npolicy=p\n[p]\ncommonName=supplied\n' > oldca.cnf
q openssl ca -batch -config oldca.cnf -selfsign -keyfile old.key.pem -in old.csr -out old.pem \
  -startdate 20100101000000Z -enddate 20100102000000Z

q certutil -N -d sql:db --empty-password
for n in alice bob old; do
  q openssl pkcs12 -export -in $n.pem -inkey $n.key.pem -out $n.p12 -passout pass:pw -name $n
  q pk12util -i $n.p12 -d sql:db -W pw
done
q certutil -A -d sql:db -n ca -t "C,," -i ca.pem

# A second database protected by the password "dbpass", holding alice.
mkdir -p pwdb && echo dbpass > pwdb.pass
q certutil -N -d sql:pwdb -f pwdb.pass
q pk12util -i alice.p12 -d sql:pwdb -W pw -k pwdb.pass

# Elliptic-curve keys in a database of their own.
mkdir -p ecdb
q certutil -N -d sql:ecdb --empty-password
q openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout erin.key.pem -out erin.csr \
  -subj "/CN=Erin EC Signer/O=Quillet"
q openssl x509 -req -in erin.csr -CA ca.pem -CAkey ca.key.pem -CAcreateserial -out erin.pem -days 365
q openssl pkcs12 -export -in erin.pem -inkey erin.key.pem -out erin.p12 -passout pass:pw -name erin
q pk12util -i erin.p12 -d sql:ecdb -W pw
q certutil -A -d sql:ecdb -n ca -t "C,," -i ca.pem

if command -v softhsm2-util >/dev/null && command -v pkcs11-tool >/dev/null; then
  echo "directories.tokendir = $dir/tokens" > softhsm2.conf
  export SOFTHSM2_CONF="$dir/softhsm2.conf"
  module=$(ls /usr/lib/softhsm/libsofthsm2.so /usr/lib/*/softhsm/libsofthsm2.so 2>/dev/null | head -1)
  spy=$(ls /usr/lib/*/pkcs11-spy.so 2>/dev/null | head -1)
  q softhsm2-util --init-token --free --label "Quillet Card" --pin 1234 --so-pin 5678
  q openssl req -x509 -newkey rsa:2048 -nodes -keyout card.key.pem -out card.pem -days 365 -subj "/CN=Carol Card"
  q openssl pkcs8 -topk8 -nocrypt -in card.key.pem -out card.p8.pem
  q softhsm2-util --import card.p8.pem --token "Quillet Card" --label card --id 01 --pin 1234
  q openssl x509 -in card.pem -outform der -out card.der
  q pkcs11-tool --module "$module" --token-label "Quillet Card" --login --pin 1234 \
      --write-object card.der --type cert --id 01 --label card
  echo "$module" > module.txt
  # The spy forwards to the module named by PKCS11SPY and logs every call to PKCS11SPY_OUTPUT.
  export PKCS11SPY="$module" PKCS11SPY_OUTPUT="$dir/spy.log"
  echo | q modutil -dbdir sql:db -add "Quillet Card" -libfile "${spy:-$module}" -force
  if [ -n "$spy" ]; then echo "$spy" > spy.txt; fi
  # A P-384 key on a second token, registered (without the spy) in the EC database. Its tokens
  # live apart (softhsm2-ec.conf), so the first database sees only its own card.
  mkdir -p tokens-ec
  echo "directories.tokendir = $dir/tokens-ec" > softhsm2-ec.conf
  export SOFTHSM2_CONF="$dir/softhsm2-ec.conf"
  unset PKCS11SPY PKCS11SPY_OUTPUT
  q softhsm2-util --init-token --free --label "Quillet EC Card" --pin 1234 --so-pin 5678
  q openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-384 -nodes -keyout ecard.key.pem -out ecard.pem \
      -days 365 -subj "/CN=Eve EC Card"
  q openssl pkcs8 -topk8 -nocrypt -in ecard.key.pem -out ecard.p8.pem
  q softhsm2-util --import ecard.p8.pem --token "Quillet EC Card" --label ecard --id 02 --pin 1234
  q openssl x509 -in ecard.pem -outform der -out ecard.der
  q pkcs11-tool --module "$module" --token-label "Quillet EC Card" --login --pin 1234 \
      --write-object ecard.der --type cert --id 02 --label ecard
  echo | q modutil -dbdir sql:ecdb -add "Quillet EC Card" -libfile "$module" -force
  touch ecard.txt
  # The always-authenticate key: written with pkcs11-tool, which can set the attribute.
  mkdir -p tokens-piv pivdb
  echo "directories.tokendir = $dir/tokens-piv" > softhsm2-piv.conf
  export SOFTHSM2_CONF="$dir/softhsm2-piv.conf"
  q softhsm2-util --init-token --free --label "Quillet PIV" --pin 1234 --so-pin 5678
  q openssl req -x509 -newkey rsa:2048 -nodes -keyout piv.key.pem -out piv.pem -days 365 -subj "/CN=Paula PIV"
  q openssl rsa -in piv.key.pem -outform der -out piv.key.der
  q openssl x509 -in piv.pem -outform der -out piv.der
  q openssl rsa -in piv.key.pem -pubout -outform der -out piv.pub.der
  # NSS lists a certificate as the user's without logging in when the public key is there.
  q pkcs11-tool --module "$module" --token-label "Quillet PIV" --login --pin 1234 \
      --write-object piv.pub.der --type pubkey --id 03 --label piv
  q pkcs11-tool --module "$module" --token-label "Quillet PIV" --login --pin 1234 \
      --write-object piv.key.der --type privkey --id 03 --label piv --usage-sign --always-auth
  q pkcs11-tool --module "$module" --token-label "Quillet PIV" --login --pin 1234 \
      --write-object piv.der --type cert --id 03 --label piv
  q certutil -N -d sql:pivdb --empty-password
  PKCS11SPY="$module" PKCS11SPY_OUTPUT=/dev/null \
    bash -c 'echo | modutil -dbdir sql:pivdb -add "Quillet PIV" -libfile "$0" -force' "${spy:-$module}" >/dev/null 2>&1
  touch piv.txt
fi
exit 0
