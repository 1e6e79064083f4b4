#!/usr/bin/env python3
"""Seeds of the metadata fuzz target: an EXIF block, a small profile, the
data of PNG metadata chunks, and a JPEG carrying every metadata segment.
Run from this folder; the JPEG starts from ../jpeg/cj_420.jpg."""
import struct
import zlib


def exif():
    make, model, date = b"Zelcam\0", b"Zel One\0", b"2022:03:04 05:06:07\0"
    strings = 8 + 2 + 5 * 12 + 4
    sub = strings + len(make) + len(model) + len(date)
    e = lambda tag, typ, count, value: struct.pack("<HHII", tag, typ, count, value)
    body = struct.pack("<2sHI", b"II", 42, 8) + struct.pack("<H", 5)
    body += e(0x010F, 2, len(make), strings) + e(0x0110, 2, len(model), strings + len(make))
    body += e(0x0112, 3, 1, 6) + e(0x0132, 2, len(date), strings + len(make) + len(model))
    body += e(0x8769, 4, 1, sub) + struct.pack("<I", 0) + make + model + date
    body += struct.pack("<H", 2) + e(0xA002, 3, 1, 12) + e(0xA003, 4, 1, 8) + struct.pack("<I", 0)
    return body


def profile():
    text = b"Seed RGB\0"
    desc = b"desc\0\0\0\0" + struct.pack(">I", len(text)) + text
    header = bytearray(128)
    header[12:24] = b"mntrRGB XYZ "
    header[36:40] = b"acsp"
    p = bytes(header) + struct.pack(">I", 1) + b"desc" + struct.pack(">II", 144, len(desc)) + desc
    return struct.pack(">I", len(p)) + p[4:]


def segment(marker, data):
    return bytes([0xFF, marker]) + struct.pack(">H", len(data) + 2) + data


def main():
    e, icc = exif(), profile()
    open("exif_le.tif", "wb").write(e)
    open("seed.icc", "wb").write(icc)
    open("iccp.chunk", "wb").write(b"Seed\0\0" + zlib.compress(icc))
    open("itxt.chunk", "wb").write(b"Title\0\1\0en\0Titel\0" + zlib.compress("Grüße".encode()))
    open("phys.chunk", "wb").write(struct.pack(">IIB", 2835, 2835, 1))
    jpeg = open("../jpeg/cj_420.jpg", "rb").read()
    xmp = b"http://ns.adobe.com/xap/1.0/\0<x:xmpmeta xmlns:x='adobe:ns:meta/'/>"
    half = len(icc) // 2
    segments = segment(0xE1, b"Exif\0\0" + e) + segment(0xE1, xmp)
    segments += segment(0xE2, b"ICC_PROFILE\0\2\2" + icc[half:])
    segments += segment(0xE2, b"ICC_PROFILE\0\1\2" + icc[:half]) + segment(0xFE, b"a comment")
    open("all_segments.jpg", "wb").write(jpeg[:2] + segments + jpeg[2:])


main()
