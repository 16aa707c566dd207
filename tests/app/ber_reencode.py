#!/usr/bin/env python3
"""Rewrites the CMS of the last signature of a PDF with indefinite lengths (BER), as streaming
signers write it: ContentInfo, SignedData and its SETs, the SignerInfos, their unsigned attributes
and the timestamp token in them become indefinite-length elements; certificates and signed
attributes stay DER (their octets are hashed). Contents keeps its size, so the byte ranges and
their digest are untouched.

usage: ber_reencode.py IN.pdf OUT.pdf [--break-token]
--break-token flips the last octet of the token (its signature value) before re-encoding.
Also writes OUT.pdf.p7 (the BER CMS) and OUT.pdf.data (the signed byte ranges), for
openssl cms -verify.
"""
import re
import sys

TOKEN_OID = bytes.fromhex("2a864886f70d010910020e")


def tlv(b, i):
    n, j = b[i + 1], i + 2
    if n & 0x80:
        k = n & 0x7F
        n, j = int.from_bytes(b[j:j + k], "big"), j + k
    return j, j + n  # content start, end


def children(el):
    s, e = tlv(el, 0)
    out, i = [], s
    while i < e:
        _, end = tlv(el, i)
        out.append(el[i:end])
        i = end
    return out


def indef(tag, parts):
    return bytes([tag, 0x80]) + b"".join(parts) + b"\0\0"


def generic(el):
    return indef(el[0], [generic(c) for c in children(el)]) if el[0] & 0x20 else el


def content_info(el, brk=False):
    oid, explicit = children(el)
    (sd,) = children(explicit)
    return indef(0x30, [oid, indef(0xA0, [signed_data(sd, brk)])])


def signed_data(el, brk):
    kids = children(el)
    out = []
    for i, k in enumerate(kids):
        if k[0] == 0xA0:  # certificates: each certificate as it is
            out.append(indef(0xA0, children(k)))
        elif k[0] == 0x31 and i == len(kids) - 1:  # signerInfos
            out.append(indef(0x31, [signer_info(s, brk) for s in children(k)]))
        elif k[0] == 0xA1:  # crls
            out.append(k)
        else:
            out.append(generic(k))
    return indef(0x30, out)


def signer_info(el, brk):
    out = []
    for k in children(el):
        if k[0] == 0xA0:  # signed attributes: DER, as signed
            out.append(k)
        elif k[0] == 0xA1:
            out.append(indef(0xA1, [attribute(a, brk) for a in children(k)]))
        else:
            out.append(generic(k))
    return indef(0x30, out)


def attribute(el, brk):
    oid, values = children(el)
    if oid[2:] != TOKEN_OID:
        return generic(el)
    tokens = children(values)
    if brk:
        tokens = [t[:-1] + bytes([t[-1] ^ 0x01]) for t in tokens]
    return indef(0x30, [oid, indef(0x31, [content_info(t) for t in tokens])])


def main():
    pdf = bytearray(open(sys.argv[1], "rb").read())
    brk = "--break-token" in sys.argv[3:]
    r = [int(x) for x in re.findall(rb"/ByteRange\s*\[\s*(\d+)\s+(\d+)\s+(\d+)\s+(\d+)", pdf)[-1]]
    start, end = r[1] + 1, r[2] - 1  # the hex digits between < and >
    der = bytes.fromhex(pdf[start:end].decode())
    _, length = tlv(der, 0)
    ber = content_info(der[:length], brk)
    text = ber.hex().upper().encode()
    if len(text) > end - start:
        sys.exit("the BER form does not fit the placeholder")
    pdf[start:end] = text + b"0" * (end - start - len(text))
    open(sys.argv[2], "wb").write(pdf)
    open(sys.argv[2] + ".p7", "wb").write(ber)
    open(sys.argv[2] + ".data", "wb").write(pdf[r[0]:r[0] + r[1]] + pdf[r[2]:r[2] + r[3]])


if __name__ == "__main__":
    main()
