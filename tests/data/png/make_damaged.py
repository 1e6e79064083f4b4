#!/usr/bin/python3
"""Writes damaged/: files at the edges of what the PNG reader accepts, each
decoded by both readers and compared (png_oracle_test.cpp). Some import and
some fail; which is libpng's call. Built from pngsuite files."""
import struct
import zlib
from pathlib import Path

here = Path(__file__).resolve().parent
SIG = b"\x89PNG\r\n\x1a\n"


def chunk(kind, body, crc=None):
    c = zlib.crc32(kind + body) if crc is None else crc
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", c)


def parts(data):
    pos, out = 8, []
    while pos < len(data):
        (n,) = struct.unpack(">I", data[pos:pos + 4])
        out.append((data[pos + 4:pos + 8], data[pos + 8:pos + 8 + n]))
        pos += 12 + n
    return out


def load(name):
    ch = parts((here / "pngsuite" / name).read_bytes())
    head = [c for c in ch if c[0] not in (b"IDAT", b"IEND")]
    idat = b"".join(b for k, b in ch if k == b"IDAT")
    return head, idat


def build(head, idats, tail=(b"IEND",), extra=b""):
    out = SIG + b"".join(chunk(k, b) for k, b in head)
    for d in idats:
        out += chunk(b"IDAT", d)
    for k in tail:
        out += chunk(k, b"")
    return out + extra


def flip_last(b, n=1):
    return b[:-n] + bytes(x ^ 0x5A for x in b[-n:])


rgb_head, rgb = load("basn2c08.png")          # 32 x 32 RGB
raw = zlib.decompress(rgb)
pal_head, pal = load("basn3p08.png")          # 32 x 32 palette
pal_raw = zlib.decompress(pal)
grey_head, grey = load("basn0g04.png")        # 32 x 32 grey, 4 bits
ihdr = rgb_head[0]
plte = [c for c in pal_head if c[0] == b"PLTE"][0]
files = {}

# The Adler-32: checked with the last row when it sits in the same piece,
# only warned about when it comes in a chunk of its own.
files["adler_bad.png"] = build(rgb_head, [flip_last(rgb)])
files["adler_bad_own_chunk.png"] = build(rgb_head, [rgb[:-4], flip_last(rgb[-4:])])
files["adler_missing.png"] = build(rgb_head, [rgb[:-4]])
files["adler_half.png"] = build(rgb_head, [rgb[:-2]])
# IDAT checksums: the last chunk's, a middle one's, one after the stream.
files["crc_last_idat.png"] = SIG + b"".join(chunk(k, b) for k, b in rgb_head) + \
    chunk(b"IDAT", rgb, zlib.crc32(b"IDAT" + rgb) ^ 1) + chunk(b"IEND", b"")
files["crc_middle_idat.png"] = SIG + b"".join(chunk(k, b) for k, b in rgb_head) + \
    chunk(b"IDAT", rgb[:len(rgb) // 2], 0) + chunk(b"IDAT", rgb[len(rgb) // 2:]) + chunk(b"IEND", b"")
files["crc_idat_after_stream.png"] = SIG + b"".join(chunk(k, b) for k, b in rgb_head) + \
    chunk(b"IDAT", rgb) + chunk(b"IDAT", b"junk", 0) + chunk(b"IEND", b"")
files["crc_adler_chunk.png"] = SIG + b"".join(chunk(k, b) for k, b in rgb_head) + \
    chunk(b"IDAT", rgb[:-4]) + chunk(b"IDAT", rgb[-4:], 0) + chunk(b"IEND", b"")
# The stream split in many small chunks, in 1-byte chunks, with empty ones.
files["idat_many.png"] = build(rgb_head, [rgb[i:i + 97] for i in range(0, len(rgb), 97)])
files["idat_bytes.png"] = build(rgb_head, [rgb[i:i + 1] for i in range(len(rgb))])
files["idat_empty_between.png"] = build(rgb_head, [b"", rgb[:len(rgb) // 2], b"", rgb[len(rgb) // 2:], b""])
# More than the image: extra rows in the stream, bytes after the stream,
# another IDAT after it, a chunk between the IDATs before the image ends.
files["extra_rows.png"] = build(rgb_head, [zlib.compress(raw + raw[:97 * 3])])
files["extra_bytes_after_stream.png"] = build(rgb_head, [rgb + b"\x00" * 40])
files["extra_idat_after_stream.png"] = build(rgb_head, [rgb, zlib.compress(b"more")])
files["chunk_between_idats.png"] = SIG + b"".join(chunk(k, b) for k, b in rgb_head) + \
    chunk(b"IDAT", rgb[:len(rgb) // 2]) + chunk(b"tEXt", b"a\x00b") + chunk(b"IDAT", rgb[len(rgb) // 2:]) + chunk(b"IEND", b"")
files["stream_ends_early.png"] = build(rgb_head, [zlib.compress(raw[:-97])])
files["stream_no_final_block.png"] = build(
    rgb_head, [(lambda c: c.compress(raw) + c.flush(zlib.Z_SYNC_FLUSH))(zlib.compressobj())])
# A stream whose last block ends before the image, without its Adler-32:
# libpng fails where zlib runs out of data, not where the data's rows end.
files["stream_ends_before_image_no_adler.png"] = build(rgb_head, [zlib.compress(raw[:-300])[:-4]])
# As fuzzing found it: the IDAT chunk's length grown over IEND, the file cut
# inside that chunk's CRC.
files["fuzz_stream_ends_before_image.png"] = bytes.fromhex(
    "89504e470d0a1a0a0000000d4948445200000020000000200802000000fc18eda3000000"
    "017a7a5a5a780e63a83d0000004849444154789cedd5c10900300c024085ec91fdb77213"
    "3b442bf4a1f8cee12bb40d043b800a14f81ca0ede47d4c784081020f4a871fc2847077a3"
    "c00182b1f95e0f40cf4b00f300000049454e168e21185a")
# As fuzzing found it: a 3 x 3 Adam7 image, so that its last row comes
# before the last call, whose Adler-32 the chunk cuts one byte short; and the
# same stream whole in a chunk with a bad CRC. libpng fails in the last row.
adam7 = bytes.fromhex(
    "89504e470d0a1a0a0000000d49484452000000030000000301030000011be1176a"
    "0000000467414d41000186a031e8965f000000037342495404040477f8b5a3"
    "00000006504c544500ff00ff7700b1e5a59f")
files["fuzz_adam7_adler_cut.png"] = adam7 + bytes.fromhex(
    "0000000c49444154789c63608003070000000000a292e3be0000000049454e44ae426082")
adam7_stream = bytes.fromhex("789c63608003070000") + \
    zlib.adler32(bytes.fromhex("000000000000000000000040")).to_bytes(4, "big")
files["adam7_crc_last_idat.png"] = adam7 + chunk(b"IDAT", adam7_stream, 1) + chunk(b"IEND", b"")
# zlib headers libpng refuses: a 64 KiB window, a preset dictionary, a bad
# check, another method.
files["zlib_window_64k.png"] = build(rgb_head, [bytes([0x88, (31 - (0x88 * 256) % 31) % 31]) + rgb[2:]])
files["zlib_dictionary.png"] = build(rgb_head, [bytes([0x78, 0xBB]) + b"\0\0\0\1" + rgb[2:]])
files["zlib_bad_check.png"] = build(rgb_head, [bytes([0x78, 0x9D]) + rgb[2:]])
files["zlib_method_7.png"] = build(rgb_head, [bytes([0x77, (31 - (0x77 * 256) % 31) % 31]) + rgb[2:]])
# Chunk order and chunks out of place.
files["trns_before_plte.png"] = build([pal_head[0], (b"tRNS", b"\x00\x80"), plte], [pal])
files["trns_then_plte_rgb.png"] = build([ihdr, (b"tRNS", b"\x00\x10\x00\x20\x00\x30"), plte], [rgb])
files["trns_rgb_out_of_range.png"] = build([ihdr, (b"tRNS", b"\x01\xff\x01\x00\x01\x00")], [rgb])
files["trns_bad_crc.png"] = SIG + chunk(*pal_head[0]) + chunk(*plte) + \
    chunk(b"tRNS", b"\x00\x00\x00", 7) + chunk(b"IDAT", pal) + chunk(b"IEND", b"")
files["trns_twice.png"] = build([pal_head[0], plte, (b"tRNS", b"\x00"), (b"tRNS", b"\x80\x80")], [pal])
files["trns_too_long.png"] = build([pal_head[0], (b"PLTE", plte[1][:30]), (b"tRNS", bytes(11))], [pal])
files["trns_grey_masked.png"] = build([grey_head[0], (b"tRNS", b"\x01\x17")], [grey])
files["trns_on_alpha.png"] = build([load("basn6a08.png")[0][0], (b"tRNS", bytes(6))],
                                   [load("basn6a08.png")[1]])
files["plte_in_grey.png"] = build([grey_head[0], (b"PLTE", bytes(6))], [grey])
files["plte_twice.png"] = build([pal_head[0], plte, plte], [pal])
files["plte_empty_rgb.png"] = build([ihdr, (b"PLTE", b"")], [rgb])
files["plte_odd_rgb.png"] = build([ihdr, (b"PLTE", bytes(7))], [rgb])
files["plte_short.png"] = build([pal_head[0], (b"PLTE", plte[1][:24])], [pal])
files["plte_bad_crc.png"] = SIG + chunk(*pal_head[0]) + chunk(b"PLTE", plte[1], 3) + \
    chunk(b"IDAT", pal) + chunk(b"IEND", b"")
files["critical_unknown.png"] = build([ihdr, (b"ZZZZ", b"x")], [rgb])
files["ancillary_bad_crc.png"] = SIG + chunk(*ihdr) + chunk(b"zzZZ", b"x", 9) + chunk(b"IDAT", rgb) + chunk(b"IEND", b"")
files["ancillary_before_ihdr.png"] = SIG + chunk(b"tEXt", b"k\x00v") + chunk(*ihdr) + chunk(b"IDAT", rgb) + chunk(b"IEND", b"")
files["ihdr_twice.png"] = build([ihdr, ihdr], [rgb])
files["ihdr_bad_crc.png"] = SIG + chunk(ihdr[0], ihdr[1], 0) + chunk(b"IDAT", rgb) + chunk(b"IEND", b"")
files["iend_before_idat.png"] = build([ihdr, (b"IEND", b"")], [rgb])
files["chunk_name_digit.png"] = build([ihdr, (b"tE9t", b"")], [rgb])
files["filter_method_1.png"] = build([(b"IHDR", ihdr[1][:11] + b"\x01" + ihdr[1][12:])], [rgb])
files["depth_3.png"] = build([(b"IHDR", ihdr[1][:8] + b"\x03" + ihdr[1][9:])], [rgb])
# Pixels at the edges: palette indices past the palette.
files["palette_index_beyond.png"] = build([pal_head[0], (b"PLTE", plte[1][:30])], [pal])
# Filter types on the last row, and one above 4 in the middle.
rows = [raw[i * 97:(i + 1) * 97] for i in range(32)]
files["filter_5_middle.png"] = build(rgb_head, [zlib.compress(b"".join(rows[:16]) + b"\x05" + rows[16][1:] + b"".join(rows[17:]))])

for old in (here / "damaged").glob("*.png"):
    old.unlink()
for name, data in files.items():
    (here / "damaged" / name).write_bytes(data)
