#!/usr/bin/env bash
# Set-up, release build, then the main job on the given PDF (the bundled sample when none is
# given): sign it with a throw-away certificate and show that quillet-cli verify and poppler's
# pdfsig accept the result.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
cmake --preset release -S "$root" >/dev/null
cmake --build "$root/build/release" --target quillet-cli
cli="$root/build/release/app/quillet-cli"
pdf="${1:-$root/scripts/demo/sample.pdf}"
"$cli" info "$pdf"

work="$(mktemp -d "${TMPDIR:-/tmp}/quillet-demo.XXXXXX")"
trap 'rm -rf "$work"' EXIT
# A throw-away CA and signer, made fresh for this run and deleted afterwards.
(
  cd "$work"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 1 \
    -subj "/CN=Quillet Demo CA" -addext basicConstraints=critical,CA:true 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -keyout signer.key -out signer.csr -subj "/CN=Demo Signer" 2>/dev/null
  openssl x509 -req -in signer.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out signer.pem -days 1 2>/dev/null
  openssl rand -hex 16 > password.txt
  openssl pkcs12 -export -inkey signer.key -in signer.pem -certfile ca.pem -out signer.p12 \
    -passout "file:password.txt"
)
out="$work/$(basename "${pdf%.*}")-signed.pdf"
echo
"$cli" sign "$pdf" "$out" --cert "$work/signer.p12" --password-file "$work/password.txt" \
  --reason "Quillet demo" --location "Linux"
echo
"$cli" verify "$out"
echo
pdfsig "$out"
