#!/usr/bin/env python3
"""Writes the .ufm metrics of a TrueType font from the font file itself.

Usage: gen_ufm.py FONT.ttf OUT.ufm

The metrics are the keys the widget font loader reads (FontName, Weight, ItalicAngle, Ascender,
Descender, IsFixedPitch, FontBBox, CapHeight) and one line per Basic Multilingual Plane code point
of the font's Unicode cmap: "U code ; WX width ; N name ; G glyph ;", widths in 1/1000 em.
"""
import struct
import sys


def tables(data):
    num = struct.unpack(">H", data[4:6])[0]
    out = {}
    for i in range(num):
        tag, _, off, length = struct.unpack(">4sIII", data[12 + 16 * i:28 + 16 * i])
        out[tag.decode("latin-1")] = data[off:off + length]
    return out


def cmap_bmp(cmap):
    """Code point -> glyph from the Windows Unicode BMP subtable (format 4)."""
    num = struct.unpack(">H", cmap[2:4])[0]
    for i in range(num):
        pid, eid, off = struct.unpack(">HHI", cmap[4 + 8 * i:12 + 8 * i])
        if (pid, eid) == (3, 1) and struct.unpack(">H", cmap[off:off + 2])[0] == 4:
            sub = cmap[off:]
            segx2 = struct.unpack(">H", sub[6:8])[0]
            seg = segx2 // 2
            ends = struct.unpack(">%dH" % seg, sub[14:14 + segx2])
            starts = struct.unpack(">%dH" % seg, sub[16 + segx2:16 + 2 * segx2])
            deltas = struct.unpack(">%dh" % seg, sub[16 + 2 * segx2:16 + 3 * segx2])
            ro_pos = 16 + 3 * segx2
            ranges = struct.unpack(">%dH" % seg, sub[ro_pos:ro_pos + segx2])
            result = {}
            for s in range(seg):
                for c in range(starts[s], ends[s] + 1):
                    if c == 0xFFFF:
                        continue
                    if ranges[s] == 0:
                        g = (c + deltas[s]) & 0xFFFF
                    else:
                        p = ro_pos + 2 * s + ranges[s] + 2 * (c - starts[s])
                        g = struct.unpack(">H", sub[p:p + 2])[0]
                        if g:
                            g = (g + deltas[s]) & 0xFFFF
                    if g:
                        result[c] = g
            return result
    raise SystemExit("no Windows Unicode BMP cmap")


def post_names(post, num_glyphs):
    if struct.unpack(">I", post[0:4])[0] != 0x00020000:
        return {}
    n = struct.unpack(">H", post[32:34])[0]
    idx = struct.unpack(">%dH" % n, post[34:34 + 2 * n])
    pos = 34 + 2 * n
    extra = []
    while pos < len(post):
        length = post[pos]
        extra.append(post[pos + 1:pos + 1 + length].decode("latin-1"))
        pos += 1 + length
    names = {}
    for g, i in enumerate(idx):
        if i >= 258 and i - 258 < len(extra):
            names[g] = extra[i - 258]
    return names


def main():
    data = open(sys.argv[1], "rb").read()
    t = tables(data)
    upem = struct.unpack(">H", t["head"][18:20])[0]
    scale = lambda v: int(round(v * 1000.0 / upem))
    xmin, ymin, xmax, ymax = struct.unpack(">hhhh", t["head"][36:44])
    num_glyphs = struct.unpack(">H", t["maxp"][4:6])[0]
    num_hm = struct.unpack(">H", t["hhea"][34:36])[0]
    adv = [struct.unpack(">H", t["hmtx"][4 * i:4 * i + 2])[0] for i in range(num_hm)]
    width = lambda g: scale(adv[min(g, num_hm - 1)])
    os2 = t["OS/2"]
    weight = struct.unpack(">H", os2[4:6])[0]
    asc, desc = struct.unpack(">hh", os2[68:72])
    cap = struct.unpack(">h", os2[88:90])[0] if len(os2) >= 90 else asc
    italic = struct.unpack(">i", t["post"][4:8])[0] / 65536.0
    fixed = struct.unpack(">I", t["post"][12:16])[0] != 0
    name = sys.argv[1].rsplit("/", 1)[-1].rsplit(".", 1)[0]
    names = post_names(t["post"], num_glyphs)
    out = open(sys.argv[2], "w")
    out.write("StartFontMetrics 4.1\n")
    out.write("FontName %s\n" % name)
    out.write("Weight %s\n" % ("Bold" if weight >= 700 else "Medium"))
    out.write("ItalicAngle %g\n" % italic)
    out.write("IsFixedPitch %s\n" % ("true" if fixed else "false"))
    out.write("Ascender %d\nDescender %d\n" % (scale(asc), scale(desc)))
    out.write("FontBBox %d %d %d %d\n" % (scale(xmin), scale(ymin), scale(xmax), scale(ymax)))
    out.write("CapHeight %d\n" % scale(cap))
    out.write("U -1 ; WX %d ; N .notdef ; G 0 ;\n" % width(0))
    for code, g in sorted(cmap_bmp(t["cmap"]).items()):
        out.write("U %d ; WX %d ; N %s ; G %d ;\n" % (code, width(g), names.get(g, "uni%04X" % code), g))
    out.write("EndFontMetrics\n")


if __name__ == "__main__":
    main()
