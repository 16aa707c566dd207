#!/usr/bin/env python3
"""Visible signatures end to end: signs fixtures with `quillet-cli sign --type visible`, checks every
output with qpdf --check, pdfsig, pdffonts and pdftotext (on a qpdf --flatten-annotations=all
copy), and compares the rendered widget (pdftoppm and mutool draw) with small reference PNGs
within a tolerance.

Usage: widget_check.py QUILLET_CLI DATA_DIR [--update]   (exit 77 when a tool is missing)
--update rewrites the references from this run's renders (look at them before committing).
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

CLI, DATA = sys.argv[1], sys.argv[2]
UPDATE = "--update" in sys.argv
REFS = os.path.join(DATA, "app", "widget")
PDFS = os.path.join(DATA, "pdf")
DPI = 144
# Mean absolute difference (0..255) a crop may have from its reference: the signing time and
# anti-aliasing differ from run to run, layout changes do not fit in it.
TOLERANCE = 6.0
failures = []


def run(cmd, check=True, **kw):
    r = subprocess.run(cmd, capture_output=True, **kw)
    if check and r.returncode != 0:
        raise SystemExit("command failed: %s\n%s%s" % (cmd, r.stdout.decode(errors="replace"),
                                                       r.stderr.decode(errors="replace")))
    return r


def read_pgm(path):
    data = open(path, "rb").read()
    parts, pos = [], 0
    while len(parts) < 4:  # magic, width, height, maxval
        while data[pos:pos + 1].isspace():
            pos += 1
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        parts.append(data[pos:end])
        pos = end
    pos += 1
    w, h = int(parts[1]), int(parts[2])
    if parts[0] == b"P5":
        return w, h, data[pos:pos + w * h]
    # P6 (mutool may write colour): to gray.
    rgb = data[pos:pos + 3 * w * h]
    return w, h, bytes((rgb[i] * 3 + rgb[i + 1] * 6 + rgb[i + 2]) // 10 for i in range(0, len(rgb), 3))


def crop(img, x, y, cw, ch):
    w, h, px = img
    out = bytearray(b"\xff" * (cw * ch))
    for row in range(ch):
        sy = y + row
        if 0 <= sy < h:
            for col in range(cw):
                sx = x + col
                if 0 <= sx < w:
                    out[row * cw + col] = px[sy * w + sx]
    return cw, ch, bytes(out)


def write_png(path, img):
    w, h, px = img
    raw = b"".join(b"\x00" + px[r * w:(r + 1) * w] for r in range(h))
    chunk = lambda t, d: struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xFFFFFFFF)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 0, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def read_png(path):
    data = open(path, "rb").read()
    pos, idat, w, h = 8, b"", 0, 0
    while pos < len(data):
        n = struct.unpack(">I", data[pos:pos + 4])[0]
        t, d = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + n]
        if t == b"IHDR":
            w, h = struct.unpack(">II", d[:8])
        elif t == b"IDAT":
            idat += d
        pos += 12 + n
    raw = zlib.decompress(idat)  # written by write_png: gray, filter 0 on every row
    return w, h, b"".join(raw[r * (w + 1) + 1:(r + 1) * (w + 1)] for r in range(h))


def compare(name, img):
    ref = os.path.join(REFS, name + ".png")
    if UPDATE:
        write_png(ref, img)
        return
    if not os.path.exists(ref):
        failures.append("%s: no reference %s" % (name, ref))
        return
    rw, rh, rpx = read_png(ref)
    w, h, px = img
    if (rw, rh) != (w, h):
        failures.append("%s: size %dx%d, reference %dx%d" % (name, w, h, rw, rh))
        return
    diff = sum(abs(a - b) for a, b in zip(px, rpx)) / len(px)
    if diff > TOLERANCE:
        write_png(os.path.join(WORK, name + ".actual.png"), img)
        failures.append("%s: mean difference %.2f > %.1f (actual kept in %s)" % (name, diff, TOLERANCE, WORK))


def render_crop(pdf, page, box, renderer):
    """The widget's neighbourhood: box = (x, y, w, h) in points from the top left of the page as
    shown (rotation applied)."""
    out = os.path.join(WORK, "r")
    x, y, w, h = (int(v * DPI / 72) for v in box)
    if renderer == "pdftoppm":
        run(["pdftoppm", "-gray", "-r", str(DPI), "-f", str(page), "-l", str(page), "-x", str(x), "-y", str(y),
             "-W", str(w), "-H", str(h), "-singlefile", pdf, out])
        return read_pgm(out + ".pgm")
    run(["mutool", "draw", "-q", "-r", str(DPI), "-c", "gray", "-o", out + ".pgm", pdf, str(page)])
    return crop(read_pgm(out + ".pgm"), x, y, w, h)


def sign(src, dst, args, expect_ok=True):
    r = run([CLI, "sign", src, dst, "--cert", os.path.join(WORK, "signer.p12"), "--password-file",
             os.path.join(WORK, "pw.txt")] + args, check=False)
    if expect_ok and r.returncode != 0:
        failures.append("sign %s failed: %s" % (args, r.stderr.decode(errors="replace")))
        return False
    if not expect_ok:
        if r.returncode == 0 or os.path.exists(dst):
            failures.append("sign %s should have failed without output" % args)
        return False
    if b"No syntax or stream encoding errors" not in run(["qpdf", "--check", dst], check=False).stdout:
        failures.append("qpdf --check rejects %s" % dst)
    sig = run(["pdfsig", dst], check=False).stdout.decode(errors="replace")
    if "Signature is Valid" not in sig:
        failures.append("pdfsig does not accept %s:\n%s" % (dst, sig))
    return True


def text_of(pdf, page):
    flat = pdf + ".flat.pdf"
    run(["qpdf", "--flatten-annotations=all", pdf, flat])
    return run(["pdftotext", "-f", str(page), "-l", str(page), flat, "-"]).stdout.decode("utf-8", "replace")


def fonts_of(pdf):
    return run(["pdffonts", pdf]).stdout.decode(errors="replace")


for tool in ("openssl", "qpdf", "pdfsig", "pdftoppm", "pdftotext", "pdffonts", "mutool"):
    if not shutil.which(tool):
        print("skipped: %s missing" % tool)
        sys.exit(77)

WORK = tempfile.mkdtemp(prefix="qlt-widget-")
run(["sh", "-c",
     "cd '%s' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -subj '/CN=Quillet Test Root'"
     " -days 30 -addext basicConstraints=critical,CA:true && openssl req -newkey rsa:2048 -nodes -keyout leaf.key"
     " -out leaf.csr -subj '/CN=Alice Signer/O=Quillet/C=DE' && openssl x509 -req -in leaf.csr -CA ca.pem"
     " -CAkey ca.key -CAcreateserial -out leaf.pem -days 30 && openssl pkcs12 -export -inkey leaf.key -in leaf.pem"
     " -certfile ca.pem -name alice -out signer.p12 -passout pass:secret && printf 'secret\\n' > pw.txt" % WORK])

TWO = os.path.join(PDFS, "two_pages.pdf")
KINDS = os.path.join(PDFS, "page_kinds.pdf")
# The widget: 55 points from the right and 45 from the top of the page as shown, 70 x 70.
TOP_RIGHT_LETTER = (612 - 140, 30, 100, 100)
TOP_RIGHT_TURNED = (792 - 140, 30, 100, 100)
UNICODE = "Zo\u00eb \u00c6r\u00f8 \u20ac5 \u03b1\u03b2\u03b3 \u0416\u0438\u0437\u043d\u044c"

# (name, source, page, crop box, sign arguments, texts expected back, fonts expected, both renderers)
CASES = [
    ("default", TWO, 1, TOP_RIGHT_LETTER, [], ["Alice Signer", "Signer:", "CN=Alice Signer", "RSA 2048 bits"],
     ["Helvetica"], True),
    ("rotate90", KINDS, 1, TOP_RIGHT_TURNED, ["--page", "1"], ["Alice Signer"], ["Helvetica"], True),
    ("mediabox_offset", KINDS, 2, TOP_RIGHT_LETTER, ["--page", "2", "--font", "Times-Roman"], ["Alice Signer"],
     ["Times-Roman"], True),
    ("rotate270", KINDS, 3, TOP_RIGHT_TURNED, ["--page", "3"], ["Alice Signer"], ["Helvetica"], False),
    ("win1252", TWO, 1, TOP_RIGHT_LETTER, ["--font", "Helvetica, Win-1252", "--text", "Price \u20ac5 (net) \\ \u00e9"],
     ["Signer (\u20ac)", "Price \u20ac5 (net) \\ \u00e9"], ["Helvetica"], True),
    ("auto_encoding", TWO, 1, TOP_RIGHT_LETTER,
     ["--font", "Helvetica, Auto Encoding", "--text", "Cr\u00e8me br\u00fbl\u00e9e \u20ac9", "--text", "\u00c5ngstr\u00f6m \u0416"],
     ["Signer (\u20ac)", "Cr\u00e8me br\u00fbl\u00e9e \u20ac9", "\u00c5ngstr\u00f6m ?"], ["Helvetica"], True),
    ("freeserif", TWO, 1, TOP_RIGHT_LETTER, ["--font", "Free Serif, Unicode", "--text", UNICODE],
     ["Alice Signer", UNICODE], ["+FreeSerif"], True),
]
for std in ("Helvetica-Bold", "Helvetica-Oblique", "Helvetica-BoldOblique", "Times-Bold", "Times-Italic",
            "Times-BoldItalic", "Courier", "Courier-Bold", "Courier-Oblique", "Courier-BoldOblique", "Symbol",
            "ZapfDingbats"):
    texts = [] if std in ("Symbol", "ZapfDingbats") else ["Alice Signer"]
    CASES.append((std.lower(), TWO, 1, TOP_RIGHT_LETTER, ["--font", std], texts, [std], False))

for name, src, page, box, args, texts, fonts, both in CASES:
    out = os.path.join(WORK, name + ".pdf")
    if not sign(src, out, ["--type", "visible"] + args):
        continue
    got = text_of(out, page)
    for t in texts:
        if t not in got:
            failures.append("%s: text %r not read back from the flattened copy:\n%s" % (name, t, got))
    listed = fonts_of(out)
    for f in fonts:
        if f not in listed:
            failures.append("%s: pdffonts does not list %s:\n%s" % (name, f, listed))
    for renderer in ("pdftoppm", "mutool") if both else ("pdftoppm",):
        compare("%s_%s" % (name, renderer), render_crop(out, page, box, renderer))

# The Unicode font is a subset with its program embedded, Length1 set and a ToUnicode CMap.
fs = os.path.join(WORK, "freeserif.pdf")
if os.path.exists(fs):
    line = [l for l in fonts_of(fs).splitlines() if "FreeSerif" in l]
    if not line or line[0].split()[-5:-2] != ["yes", "yes", "yes"]:
        failures.append("FreeSerif is not embedded, subset and with ToUnicode: %s" % line)
    qdf = run(["qpdf", "--show-object=trailer", fs]).stdout  # the file is readable as a whole
    whole = os.path.join(WORK, "whole.pdf")
    if sign(TWO, whole, ["--type", "visible", "--font", "Free Serif, Unicode", "--text", UNICODE, "--no-subset"]):
        print("FreeSerif signature: %d bytes subset, %d bytes whole" % (os.path.getsize(fs), os.path.getsize(whole)))
        if os.path.getsize(fs) * 10 > os.path.getsize(whole):
            failures.append("the subset is not much smaller than the whole font")

# A composite font needs PDF 1.3: an older file gets the catalog's Version (its header is kept).
old = os.path.join(WORK, "v12.pdf")
with open(old, "wb") as f:
    f.write(open(TWO, "rb").read().replace(b"%PDF-1.7", b"%PDF-1.2", 1))
out = os.path.join(WORK, "v12_signed.pdf")
if sign(old, out, ["--font", "Free Serif, Unicode"]):
    if b"/Version /1.3" not in run(["qpdf", "--show-object=1", out]).stdout:
        failures.append("a PDF 1.2 file with a composite font did not get Version 1.3")
    if not open(out, "rb").read().startswith(b"%PDF-1.2"):
        failures.append("the header of the signed file changed")

# A picture as background: a PNG with an alpha channel (a soft mask) and a JPEG of a rendered
# widget.
def write_rgba_png(path, w, h):
    rows = b"".join(b"\x00" + b"".join(bytes((4 * x, 255 - 4 * y, 160, 255 if x < w // 2 else 96))
                                        for x in range(w)) for y in range(h))
    chunk = lambda t, d: struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xFFFFFFFF)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


write_rgba_png(os.path.join(WORK, "pic.png"), 64, 64)
run(["pdftoppm", "-jpeg", "-r", "72", "-f", "1", "-l", "1", "-x", "472", "-y", "30", "-W", "100", "-H", "100",
     "-singlefile", os.path.join(WORK, "default.pdf"), os.path.join(WORK, "pic")])
for ext in ("png", "jpg"):
    out = os.path.join(WORK, "image_%s.pdf" % ext)
    if sign(TWO, out, ["--type", "visible", "--image", os.path.join(WORK, "pic." + ext)]):
        compare("image_%s_pdftoppm" % ext, render_crop(out, 1, TOP_RIGHT_LETTER, "pdftoppm"))

# A custom rectangle; refusals that write nothing.
out = os.path.join(WORK, "rect.pdf")
if sign(TWO, out, ["--type", "visible", "--rect", "72,72,272,172", "--page", "2"]):
    compare("rect_pdftoppm", render_crop(out, 2, (62, 792 - 182, 220, 120), "pdftoppm"))
# A visible certification (widget options with --type certify).
sign(TWO, os.path.join(WORK, "certify.pdf"), ["--type", "certify", "--font", "Courier"])
sign(KINDS, os.path.join(WORK, "bad1.pdf"), ["--type", "visible", "--page", "4"], expect_ok=False)
sign(os.path.join(PDFS, "no_pages.pdf"), os.path.join(WORK, "bad2.pdf"), ["--type", "visible"], expect_ok=False)
sign(TWO, os.path.join(WORK, "bad3.pdf"), ["--type", "visible", "--image", os.path.join(PDFS, "two_pages.pdf")],
     expect_ok=False)

if failures:
    print("\n".join(failures))
    print("work files kept in", WORK)
    sys.exit(1)
shutil.rmtree(WORK)
print("ok: %d widget cases" % len(CASES))
