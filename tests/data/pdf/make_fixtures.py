#!/usr/bin/env python3
"""Writes the small hand-made PDF fixtures of the PDF engine's tests (and the demo sample).

Run from anywhere: python3 tests/data/pdf/make_fixtures.py. The files are committed; rerunning
reproduces them byte for byte. Object-stream variants are made from these with qpdf.
"""
import os
import subprocess
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", "..", ".."))


def build(objects, trailer_extra=b"", header=b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n", eol=b"\r\n"):
    """objects: list of (number, body bytes). Returns the file with a classic table."""
    out = bytearray(header)
    offsets = {}
    for num, body in objects:
        offsets[num] = len(out)
        out += b"%d 0 obj\n" % num + body + b"\nendobj\n"
    xref = len(out)
    size = max(offsets) + 1
    out += b"xref\n0 %d\n" % size
    out += b"0000000000 65535 f" + eol
    for n in range(1, size):
        if n in offsets:
            out += b"%010d 00000 n" % offsets[n] + eol
        else:
            out += b"0000000000 00000 f" + eol
    out += b"trailer\n<< /Size %d /Root 1 0 R%s >>\nstartxref\n%d\n%%%%EOF\n" % (size, trailer_extra, xref)
    return bytes(out)


def stream(dict_extra, data):
    return b"<< /Length %d%s >>\nstream\n" % (len(data), dict_extra) + data + b"\nendstream"


def two_pages():
    content1 = b"BT /F1 24 Tf 72 720 Td (Quillet sample, page 1) Tj ET"
    content2 = b"BT /F1 24 Tf 72 720 Td (Page 2) Tj ET"
    return [
        (1, b"<< /Type /Catalog /Pages 2 0 R >>"),
        (2, b"<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>"),
        (3, b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 5 0 R"
            b" /Resources << /Font << /F1 7 0 R >> >> >>"),
        (4, b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 6 0 R"
            b" /Resources << /Font << /F1 7 0 R >> >> >>"),
        (5, stream(b"", content1)),
        (6, stream(b" /Filter /FlateDecode", zlib.compress(content2))),
        (7, b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"),
    ]


def form_fields():
    """A form prepared for signing: "Manager" (on page 1, locking "Comments" once signed),
    "parties.Employee" (below a parent field, on page 2, its rectangle given by other corners) and
    the text field "Comments"; each field and its widget are one dictionary."""
    objs = two_pages()
    objs[0] = (1, b"<< /Type /Catalog /Pages 2 0 R /AcroForm 8 0 R >>")
    objs[1] = (2, b"<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>")
    objs[2] = (3, objs[2][1][:-3] + b" /Annots [9 0 R 11 0 R] >>")
    objs[3] = (4, objs[3][1][:-3] + b" /Annots [12 0 R] >>")
    return objs + [
        (8, b"<< /Fields [9 0 R 10 0 R 11 0 R] /DA (/Helv 0 Tf 0 g) >>"),
        (9, b"<< /FT /Sig /T (Manager) /Type /Annot /Subtype /Widget /Rect [72.5 100 272 160] /F 4"
            b" /P 3 0 R /Lock 14 0 R >>"),
        (10, b"<< /T (parties) /Kids [12 0 R] >>"),
        (11, b"<< /FT /Tx /T (Comments) /Type /Annot /Subtype /Widget /Rect [72 600 400 650] /F 4 /P 3 0 R"
             b" /V (none) /DA (/Helv 12 Tf 0 g) >>"),
        (12, b"<< /FT /Sig /T (Employee) /Parent 10 0 R /Type /Annot /Subtype /Widget /Rect [500 160 300 100]"
             b" /F 20 /P 4 0 R >>"),
        (14, b"<< /Type /SigFieldLock /Action /Include /Fields [(Comments)] >>"),
    ]


def kid_widget_form(lock_extra=b""):
    """A form whose field "Approval" keeps its widget in a kid of its own (the field holds no
    Rect), and whose Lock names the second field "Witness" (with lock_extra added to it)."""
    objs = two_pages()
    objs[0] = (1, b"<< /Type /Catalog /Pages 2 0 R /AcroForm 8 0 R >>")
    objs[2] = (3, objs[2][1][:-3] + b" /Annots [10 0 R 11 0 R] >>")
    return objs + [
        (8, b"<< /Fields [9 0 R 11 0 R] /DA (/Helv 0 Tf 0 g) >>"),
        (9, b"<< /FT /Sig /T (Approval) /Kids [10 0 R] /Lock 12 0 R >>"),
        (10, b"<< /Type /Annot /Subtype /Widget /Parent 9 0 R /Rect [72 100 272 160] /F 4 /P 3 0 R >>"),
        (11, b"<< /FT /Sig /T (Witness) /Type /Annot /Subtype /Widget /Rect [300 100 500 160] /F 4"
             b" /P 3 0 R >>"),
        (12, b"<< /Type /SigFieldLock /Action /Include /Fields [(Witness)]%s >>" % lock_extra),
    ]


def write(name, data):
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)


def main():
    sample = build(two_pages(), trailer_extra=b" /Info 8 0 R" if False else b"")
    write("two_pages.pdf", sample)
    with open(os.path.join(ROOT, "scripts", "demo", "sample.pdf"), "wb") as f:
        f.write(sample)
    # Entries ending with space + LF: conformant, must not count as damage.
    write("space_lf_entries.pdf", build(two_pages(), eol=b" \n"))
    # Entries ending with a bare LF (19 bytes): irregular.
    write("lf_entries.pdf", build(two_pages(), eol=b"\n"))
    # Header without the binary comment.
    write("no_binary_comment.pdf", build(two_pages(), header=b"%PDF-1.4\n"))
    # startxref pointing at garbage: the reader must rebuild.
    broken = bytearray(sample)
    idx = broken.rfind(b"startxref\n") + len(b"startxref\n")
    end = broken.index(b"\n", idx)
    broken[idx:end] = b"%d" % 9
    write("bad_startxref.pdf", bytes(broken))
    # Stream Length too small by a few bytes; Length as a reference to itself.
    objs = two_pages()
    objs[4] = (5, b"<< /Length 10 >>\nstream\nBT /F1 24 Tf 72 720 Td (Short length) Tj ET\nendstream")
    write("short_length.pdf", build(objs))
    objs = two_pages()
    objs[4] = (5, b"<< /Length 5 0 R >>\nstream\nBT ET\nendstream")
    write("self_length.pdf", build(objs))
    write("form_fields.pdf", build(form_fields()))
    write("form_kid_widget.pdf", build(kid_widget_form()))
    # PDF 2.0: once "Approval" is signed, no change at all is allowed.
    write("form_lock_no_changes.pdf", build(kid_widget_form(b" /P 1"), header=b"%PDF-2.0\n%\xe2\xe3\xcf\xd3\n"))
    # Objects with qpdf-made object streams and a cross-reference stream.
    for src, dst, extra in [("two_pages.pdf", "objstm.pdf", ["--object-streams=generate"]),
                            ("two_pages.pdf", "xrefstm.pdf", ["--object-streams=preserve", "--force-version=1.5",
                                                              "--compress-streams=n"])]:
        subprocess.run(["qpdf", "--static-id", *extra, os.path.join(HERE, src), os.path.join(HERE, dst)],
                       check=False)


if __name__ == "__main__":
    main()
