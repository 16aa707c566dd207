#!/usr/bin/env python3
"""Writes the fixtures of the visible-signature tests: pages shown turned (Rotate 90 and 270), a
page whose media box does not start at 0,0, and a document without pages.

Run: python3 tests/data/pdf/make_widget_fixtures.py (the files are committed).
"""
from make_fixtures import build, stream, write


def page_kinds():
    text = b"BT /F1 18 Tf %d %d Td (%s) Tj ET"
    c1 = text % (72, 720, b"Rotate 90")
    c2 = text % (172, 920, b"Media box from 100,200")
    c3 = text % (72, 720, b"Rotate 270")
    return [
        (1, b"<< /Type /Catalog /Pages 2 0 R >>"),
        (2, b"<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count 3 >>"),
        (3, b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Rotate 90 /Contents 6 0 R"
            b" /Resources << /Font << /F1 9 0 R >> >> >>"),
        (4, b"<< /Type /Page /Parent 2 0 R /MediaBox [100 200 712 992] /Contents 7 0 R"
            b" /Resources << /Font << /F1 9 0 R >> >> >>"),
        (5, b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Rotate 270 /Contents 8 0 R"
            b" /Resources << /Font << /F1 9 0 R >> >> >>"),
        (6, stream(b"", c1)),
        (7, stream(b"", c2)),
        (8, stream(b"", c3)),
        (9, b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"),
    ]


def no_pages():
    return [
        (1, b"<< /Type /Catalog /Pages 2 0 R >>"),
        (2, b"<< /Type /Pages /Kids [] /Count 0 >>"),
    ]


if __name__ == "__main__":
    write("page_kinds.pdf", build(page_kinds()))
    write("no_pages.pdf", build(no_pages()))
