#!/usr/bin/env bash
# Builds the Debian package of this build, unpacks it into a scratch root (as dpkg -i would lay it
# out) and signs with the installed programs; pdfsig must accept the result.
# Usage: package_check.sh BUILD_DIR SAMPLE_PDF
set -euo pipefail
build="$1"; sample="$2"
command -v cpack >/dev/null && command -v dpkg-deb >/dev/null && command -v pdfsig >/dev/null || exit 77
work=$(mktemp -d "${TMPDIR:-/tmp}/quillet_pkg.XXXXXX")
trap 'rm -rf "$work"' EXIT
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >/dev/null
deb=$(ls "$work"/out/quillet_*.deb)
dpkg-deb -x "$deb" "$work/root"
for f in usr/bin/quillet-cli usr/share/applications/quillet.desktop usr/share/man/man1/quillet.1 \
         usr/share/man/man1/quillet-cli.1 usr/share/icons/hicolor/scalable/apps/quillet.svg; do
  [ -e "$work/root/$f" ] || { echo "missing from the package: $f"; exit 1; }
done
info=$(dpkg-deb -I "$deb")
case "$info" in *Depends:*libnss3*) ;; *) echo "the package does not depend on libnss3"; exit 1 ;; esac
cd "$work"
openssl req -x509 -newkey rsa:2048 -nodes -keyout k.pem -out c.pem -days 2 -subj "/CN=Package Test" 2>/dev/null
openssl pkcs12 -export -in c.pem -inkey k.pem -out s.p12 -passout pass:pw
echo pw > pw.txt
"$work/root/usr/bin/quillet-cli" sign "$sample" signed.pdf --cert s.p12 --password-file pw.txt >/dev/null
report=$(pdfsig signed.pdf)
case "$report" in *"Signature is Valid."*) ;; *) echo "pdfsig rejects the installed program's output"; exit 1 ;; esac
if [ -x "$work/root/usr/bin/quillet" ]; then
  usage=$(env -u DISPLAY -u WAYLAND_DISPLAY "$work/root/usr/bin/quillet" --help)
  case "$usage" in *succesfully*) ;; *) echo "the installed quillet does not run"; exit 1 ;; esac
fi
echo "package ok: $(basename "$deb")"
