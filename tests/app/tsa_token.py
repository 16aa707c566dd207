#!/usr/bin/env python3
"""Writes the signature value and the RFC 3161 token of the last signature of a PDF, read with a
small DER walker of its own: tsa_token.py PDF SIGNATURE_OUT TOKEN_OUT"""
import re
import sys


def tlv(b, i):
    tag = b[i]
    n = b[i + 1]
    j = i + 2
    if n & 0x80:
        k = n & 0x7F
        n = int.from_bytes(b[j:j + k], "big")
        j += k
    return tag, j, j + n  # tag, content start, end


def children(b, start, end):
    i = start
    while i < end:
        t, s, e = tlv(b, i)
        yield t, s, e, i
        i = e


pdf = open(sys.argv[1], "rb").read()
r = [int(x) for x in re.findall(rb"/ByteRange\s*\[\s*(\d+)\s+(\d+)\s+(\d+)\s+(\d+)", pdf)[-1]]
cms = bytes.fromhex(pdf[r[1] + 1:r[2] - 1].decode())
_, s, e = tlv(cms, 0)                     # ContentInfo
kids = list(children(cms, s, e))
_, s, e, _ = kids[1]                      # [0]
_, s, e = tlv(cms, s)                     # SignedData
sd = list(children(cms, s, e))
_, s, e, _ = sd[-1]                       # signerInfos
_, s, e = tlv(cms, s)                     # first SignerInfo
si = list(children(cms, s, e))
sig = next(x for x in si if x[0] == 0x04)
unsigned = si[-1]
assert unsigned[0] == 0xA1, "no unsigned attributes"
_, s, e = tlv(cms, unsigned[1])           # Attribute
attr = list(children(cms, s, e))
assert cms[attr[0][1]:attr[0][2]] == bytes.fromhex("2a864886f70d010910020e"), "not a timestamp token"
_, s, e = tlv(cms, attr[1][1])            # first value of the SET
open(sys.argv[2], "wb").write(cms[sig[1]:sig[2]])
open(sys.argv[3], "wb").write(cms[attr[1][1]:e])
