#!/usr/bin/python3
"""Writes the PNG fuzz targets' long seeds: photo-like RGBA images of 200 to
330 KB of rows whose streams run several stretches past the first 32 KiB of
output, so that with the differential target's small tunings
(fuzz/png_oracle_fuzz.cpp) the block finder, the helpers' stretches and
their joins all run. Written as libpng writes them: its row filters chosen
by the least sum of absolute values, zlib with Z_FILTERED, 8 KiB IDAT
chunks. zlib ends a block every 16K symbols at libpng's memory level 8,
some 20 KB of stream here, so most seeds are written at a lower level
(png_set_compression_mem_level), whose blocks are 3 to 10 KB apart."""
import struct
import zlib
from pathlib import Path

here = Path(__file__).resolve().parent
SIG = b"\x89PNG\r\n\x1a\n"
ADAM7 = ((0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2),
         (0, 1, 1, 2))  # x0, y0, dx, dy


def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))


def photo(w, h, seed):
    """Rows of RGBA: gradients and soft bands with a little noise, as a photo's."""
    rows, state = [], seed
    for y in range(h):
        row = bytearray(4 * w)
        for x in range(w):
            band = ((x * 3 + y * 5) // 41) % 7 * 9
            for c in range(4):
                state = (state * 1103515245 + 12345) & 0xFFFFFFFF
                noise = (state >> 16) & 1 if (state >> 28) < 3 else 0
                base = (x * (c + 1) // 3 + y * (3 - c) // 2 + band * (c != 3)) & 255
                row[4 * x + c] = (base + noise) & 255 if c != 3 else 255 - (y * 2 + x // 9) % 97
        rows.append(row)
    return rows


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    return a if pa <= pb and pa <= pc else b if pb <= pc else c


def filtered(row, prev, bpp):
    """The row filtered as libpng filters it: the filter whose bytes, taken
    as signed, sum least; the first of equal sums."""
    n, best = len(row), None
    for kind in range(5):
        out = bytearray(n)
        for i in range(n):
            a = row[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            pred = (0, a, b, (a + b) >> 1, paeth(a, b, c))[kind]
            out[i] = (row[i] - pred) & 255
        cost = sum(v if v < 128 else 256 - v for v in out)
        if best is None or cost < best[0]:
            best = (cost, kind, out)
    return bytes([best[1]]) + bytes(best[2])


def image_data(rows, w, interlaced):
    passes = ADAM7 if interlaced else ((0, 0, 1, 1),)
    data = bytearray()
    for x0, y0, dx, dy in passes:
        sub = [b"".join(bytes(r[4 * x:4 * x + 4]) for x in range(x0, w, dx)) for r in rows[y0::dy]]
        if not sub or not sub[0]:
            continue
        prev = bytes(len(sub[0]))
        for r in sub:
            data += filtered(r, prev, 4)
            prev = r
    return bytes(data)


def libpng_chunks():
    while True:
        yield 8192


def png(w, h, seed, level, memory=8, interlaced=False, chunks=libpng_chunks):
    raw = image_data(photo(w, h, seed), w, interlaced)
    z = zlib.compressobj(level, zlib.DEFLATED, 15, memory, zlib.Z_FILTERED)
    stream = z.compress(raw) + z.flush()
    out = SIG + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, int(interlaced)))
    sizes, at = chunks(), 0
    while at < len(stream):
        n = next(sizes)
        out += chunk(b"IDAT", stream[at:at + n])
        at += n
    return out + chunk(b"IEND", b"")


def small_chunks():
    """Chunks of 1 to 700 bytes, now and then one of 5000: gathered pieces and
    stretches that begin and end inside chunks."""
    n = 0
    while True:
        n += 1
        yield 5000 if n % 23 == 0 else (n * 97) % 700 + 1


files = {
    "photo_level1.png": png(256, 192, 1, 1, memory=5),
    "photo_level6.png": png(256, 256, 2, 6),
    "photo_level9.png": png(320, 240, 3, 9, memory=6),
    "photo_adam7.png": png(256, 320, 4, 6, memory=5, interlaced=True),
    "photo_small_chunks.png": png(256, 200, 5, 6, memory=7, chunks=small_chunks),
}
for name, data in files.items():
    (here / name).write_bytes(data)
    print(name, len(data))
