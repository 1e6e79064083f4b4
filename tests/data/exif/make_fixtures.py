#!/usr/bin/python3
# Makes the EXIF orientation fixtures: one 7 x 4 picture stored in JPEG files
# whose EXIF orientation is 1 to 8 (Pillow writes little-endian EXIF; one
# file holds big-endian EXIF, one an orientation out of range), and what
# Pillow's ImageOps.exif_transpose shows of each, as raw RGB rows from the
# top, in <name>.rgb with the sides in expected.txt.
# Run with Debian's Python (python3-pil): /usr/bin/python3 make_fixtures.py
import struct
from PIL import Image, ImageOps

W, H = 7, 4


def picture():
    im = Image.new("RGB", (W, H))
    for y in range(H):
        for x in range(W):
            im.putpixel((x, y), (x * 36, y * 80, 255 - x * 20 - y * 30))
    return im


def exif_block(order, value):
    # A TIFF header and one directory with the orientation tag (SHORT, one).
    if order == "MM":
        return b"MM\0*" + struct.pack(">IH", 8, 1) + struct.pack(">HHIHH", 0x0112, 3, 1, value, 0) + b"\0\0\0\0"
    return b"II*\0" + struct.pack("<IH", 8, 1) + struct.pack("<HHIHH", 0x0112, 3, 1, value, 0) + b"\0\0\0\0"


def save(name, exif):
    picture().save(name, quality=95, subsampling=0, exif=b"Exif\0\0" + exif)


lines = []
files = [("orient_%d.jpg" % o, exif_block("II", o)) for o in range(1, 9)]
files += [("orient_6_mm.jpg", exif_block("MM", 6)), ("orient_bad.jpg", exif_block("II", 9))]
for name, exif in files:
    save(name, exif)
    shown = ImageOps.exif_transpose(Image.open(name)).convert("RGB")
    with open(name.replace(".jpg", ".rgb"), "wb") as f:
        f.write(shown.tobytes())
    lines.append("%s %d %d" % (name, shown.width, shown.height))
with open("expected.txt", "w") as f:
    f.write("\n".join(lines) + "\n")
