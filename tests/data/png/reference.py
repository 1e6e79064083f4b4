#!/usr/bin/python3
"""An independent PNG decoder (zlib and the PNG format only, no image
library) that writes the pixels the PNG importer must deliver for each file of
pngsuite/: 8-bit blue, green, red, alpha; 16-bit samples reduced to their high
byte; low-depth grey scaled to 0..255; palette and tRNS chunk to alpha; no
gamma or background correction; buffer row 0 the bottom row.

Writes <folder>_expected.txt for pngsuite/ and tools/: one line per file,
either
  name width height alphadepth passes fnv1a64-of-buffer
or
  name fail
for the files that the format says are broken (x*.png).

  usage: reference.py [--dump FOLDER/NAME]   (writes NAME.bgra beside this script)
"""
import struct
import sys
import zlib
from pathlib import Path

ADAM7 = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4),
         (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]  # x0, y0, dx, dy


class Broken(Exception):
    pass


def chunks(data):
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise Broken("signature")
    pos = 8
    while pos < len(data):
        if pos + 8 > len(data):
            raise Broken("truncated chunk header")
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        crc = data[pos + 8 + length:pos + 12 + length]
        if len(body) != length or len(crc) != 4:
            raise Broken("truncated chunk")
        if zlib.crc32(kind + body) != struct.unpack(">I", crc)[0]:
            if kind[0] & 0x20 == 0:  # critical
                raise Broken("crc " + kind.decode("latin1"))
        else:
            yield kind, body
        pos += 12 + length
        if kind == b"IEND":
            return


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def unfilter(raw, pos, width, height, bpp_bits):
    """Returns (rows of bytes, new position) for one (sub)image."""
    stride = (width * bpp_bits + 7) // 8
    bpp = max(1, bpp_bits // 8)
    rows, prev = [], bytearray(stride)
    for _ in range(height):
        if pos + 1 + stride > len(raw):
            raise Broken("not enough image data")
        f = raw[pos]
        line = bytearray(raw[pos + 1:pos + 1 + stride])
        pos += 1 + stride
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if f == 0:
                pass
            elif f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                line[i] = (line[i] + paeth(a, b, c)) & 255
            else:
                raise Broken("filter type")
        rows.append(line)
        prev = line
    return rows, pos


def samples(line, count, depth):
    if depth == 8:
        return list(line[:count])
    if depth == 16:
        return [line[2 * i] << 8 | line[2 * i + 1] for i in range(count)]
    per = 8 // depth
    mask = (1 << depth) - 1
    return [(line[i // per] >> (8 - depth * (i % per + 1))) & mask for i in range(count)]


def decode(path):
    data = path.read_bytes()
    ihdr, plte, trns, idat = None, None, None, bytearray()
    for kind, body in chunks(data):
        if kind == b"IHDR":
            ihdr = struct.unpack(">IIBBBBB", body)
        elif kind == b"PLTE":
            plte = body
        elif kind == b"tRNS":
            trns = body
        elif kind == b"IDAT":
            idat += body
    if ihdr is None or not idat:
        raise Broken("missing chunk")
    w, h, depth, ctype, comp, filt, inter = ihdr
    allowed = {0: (1, 2, 4, 8, 16), 2: (8, 16), 3: (1, 2, 4, 8), 4: (8, 16), 6: (8, 16)}
    if ctype not in allowed or depth not in allowed[ctype] or comp or filt or inter > 1:
        raise Broken("header")
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[ctype]
    raw = zlib.decompress(bytes(idat))
    image = [[None] * w for _ in range(h)]
    passes = ADAM7 if inter else [(0, 0, 1, 1)]
    pos = 0
    for x0, y0, dx, dy in passes:
        pw = (w - x0 + dx - 1) // dx if w > x0 else 0
        ph = (h - y0 + dy - 1) // dy if h > y0 else 0
        if pw == 0 or ph == 0:
            continue
        rows, pos = unfilter(raw, pos, pw, ph, depth * channels)
        for j, line in enumerate(rows):
            s = samples(line, pw * channels, depth)
            for i in range(pw):
                image[y0 + j * dy][x0 + i * dx] = s[i * channels:(i + 1) * channels]

    def high(v):
        return v >> 8 if depth == 16 else v

    out = bytearray()
    for row in reversed(image):  # buffer row 0 is the bottom row
        for px in row:
            if ctype == 3:
                if px[0] * 3 + 3 > len(plte):
                    raise Broken("palette index")
                r, g, b = plte[px[0] * 3:px[0] * 3 + 3]
                a = trns[px[0]] if trns and px[0] < len(trns) else 255
            elif ctype in (0, 4):
                v = px[0]
                g8 = v * 255 // ((1 << depth) - 1) if depth < 8 else high(v)
                r = g = b = g8
                if ctype == 4:
                    a = high(px[1])
                else:
                    a = 0 if trns and v == struct.unpack(">H", trns[:2])[0] else 255
            else:
                r, g, b = (high(v) for v in px[:3])
                if ctype == 6:
                    a = high(px[3])
                else:
                    a = 0 if trns and tuple(px[:3]) == struct.unpack(">HHH", trns[:6]) else 255
            out += bytes((b, g, r, a))
    alpha = 8 if ctype in (4, 6) or trns is not None else 0
    return w, h, alpha, 7 if inter else 1, bytes(out)


def fnv1a64(data):
    h = 0xCBF29CE484222325
    for byte in data:
        h = ((h ^ byte) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def main():
    here = Path(__file__).resolve().parent
    if len(sys.argv) == 3 and sys.argv[1] == "--dump":
        w, h, alpha, passes, pixels = decode(here / sys.argv[2])
        (here / (Path(sys.argv[2]).name + ".bgra")).write_bytes(pixels)
        return
    for folder in ("pngsuite", "tools"):
        lines = []
        for path in sorted((here / folder).glob("*.png")):
            try:
                w, h, alpha, passes, pixels = decode(path)
                if path.name.startswith("x"):
                    raise SystemExit("decoded a broken file: " + path.name)
                lines.append(f"{path.name} {w} {h} {alpha} {passes} {fnv1a64(pixels):016x}")
            except (Broken, zlib.error) as e:
                if not path.name.startswith("x"):
                    raise SystemExit(f"{path.name}: {e}")
                lines.append(f"{path.name} fail")
        (here / f"{folder}_expected.txt").write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
