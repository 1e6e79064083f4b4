#!/usr/bin/python3
"""Writes the hand-made damaged files in broken/ from pngsuite/basn2c08.png
(32 x 32 RGB). Each one must fail cleanly, except tail_*.png, whose image
data is complete and which must import."""
import struct
import zlib
from pathlib import Path

here = Path(__file__).resolve().parent
SIG = b"\x89PNG\r\n\x1a\n"


def chunk(kind, body, crc=None):
    c = zlib.crc32(kind + body) if crc is None else crc
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", c)


def ihdr(w, h, depth=8, ctype=2, inter=0):
    return chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, depth, ctype, 0, 0, inter))


def parts(data):
    pos, out = 8, []
    while pos < len(data):
        (n,) = struct.unpack(">I", data[pos:pos + 4])
        out.append((data[pos + 4:pos + 8], data[pos + 8:pos + 8 + n]))
        pos += 12 + n
    return out


src = (here / "pngsuite/basn2c08.png").read_bytes()
chunks = parts(src)
idat = b"".join(body for kind, body in chunks if kind == b"IDAT")
raw = zlib.decompress(idat)
files = {
    # declared sizes far beyond any buffer, or beyond the format
    "huge_side.png": SIG + ihdr(0x7FFFFFFF, 1) + chunk(b"IDAT", idat) + chunk(b"IEND", b""),
    "huge_area.png": SIG + ihdr(100000, 100000) + chunk(b"IDAT", idat) + chunk(b"IEND", b""),
    "zero_width.png": SIG + ihdr(0, 32) + chunk(b"IDAT", idat) + chunk(b"IEND", b""),
    # a chunk that claims about 2 GB, in a file of a few hundred bytes
    "huge_chunk.png": SIG + ihdr(32, 32) + struct.pack(">I", 0x7FFFFFF0) + b"tEXtabc"
                      + chunk(b"IDAT", idat) + chunk(b"IEND", b""),
    "huge_idat.png": SIG + ihdr(32, 32) + struct.pack(">I", 0x7FFFFFF0) + b"IDAT" + idat[:100],
    # image data cut short: the header reads, the rows do not
    "truncated_idat.png": SIG + ihdr(32, 32) + chunk(b"IDAT", idat[: len(idat) // 2]),
    "short_stream.png": SIG + ihdr(32, 32) + chunk(b"IDAT", zlib.compress(raw[: len(raw) // 3]))
                        + chunk(b"IEND", b""),
    "bad_zlib.png": SIG + ihdr(32, 32) + chunk(b"IDAT", idat[:2] + b"\xff" * (len(idat) - 2))
                    + chunk(b"IEND", b""),
    "bad_filter.png": SIG + ihdr(32, 32)
                      + chunk(b"IDAT", zlib.compress(b"\x09" + raw[1:])) + chunk(b"IEND", b""),
    "no_ihdr.png": SIG + chunk(b"IDAT", idat) + chunk(b"IEND", b""),
    "signature_only.png": SIG,
    "empty.png": b"",
    "not_png.png": b"BM" + bytes(60),
    "palette_missing.png": SIG + ihdr(32, 32, 8, 3) + chunk(b"IDAT", zlib.compress(bytes(33 * 32)))
                           + chunk(b"IEND", b""),
    "palette_too_big.png": SIG + ihdr(32, 32, 8, 3) + chunk(b"PLTE", bytes(3 * 300))
                           + chunk(b"IDAT", zlib.compress(bytes(33 * 32))) + chunk(b"IEND", b""),
    "interlaced_truncated.png": SIG + ihdr(32, 32, 8, 2, 1) + chunk(b"IDAT", idat[:200]),
    # image data complete; only what follows is damaged
    "tail_bad_iend_crc.png": SIG + ihdr(32, 32) + chunk(b"IDAT", idat) + chunk(b"IEND", b"", 1),
    "tail_no_iend.png": SIG + ihdr(32, 32) + chunk(b"IDAT", idat),
}
for name, data in files.items():
    (here / "broken" / name).write_bytes(data)
