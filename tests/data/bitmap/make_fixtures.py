#!/usr/bin/python3
# Regenerates the bitmap fixtures of this folder with Pillow and ImageMagick
# (/usr/bin/convert), and beside each readable file <name>.bgra: the pixels it
# holds, blue, green, red, alpha, bottom row first. Colours come from Pillow;
# masked channels span 0..255 (v * 255 / max, rounded), and 32-bit files give
# their fourth byte as stored.
import os
import struct
import subprocess

from PIL import Image

W, H = 7, 5
here = os.path.dirname(os.path.abspath(__file__))
os.chdir(here)

src = Image.new("RGBA", (W, H))
for y in range(H):
    for x in range(W):
        src.putpixel((x, y), ((x * 37 + y * 11) % 256, (x * 5 + y * 53) % 256,
                              (255 - x * 29 - y * 7) % 256, (x * 40 + y * 30) % 256))
src.save("/tmp/zel_src_rgba.png")
src.convert("RGB").save("/tmp/zel_src_rgb.png")

src.save("pil_rgba32.bmp")
src.convert("RGB").save("pil_rgb24.bmp")
src.convert("L").save("pil_l8.bmp")
src.convert("1").save("pil_1.bmp")
src.convert("RGB").quantize(12).save("pil_p8.bmp")

magick = [
    ("im_1.bmp", "rgb", ["-type", "bilevel"], "BMP3"),
    ("im_4.bmp", "rgb", ["-colors", "12", "-type", "palette"], "BMP3"),
    ("im_8.bmp", "rgb", ["-colors", "40", "-type", "palette", "-compress", "None"], "BMP3"),
    ("im_rle8.bmp", "rgb", ["-colors", "40", "-type", "palette", "-compress", "RLE"], "BMP3"),
    ("im_rgb24.bmp", "rgb", [], "BMP3"),
    ("im_rgba32_v3.bmp", "rgba", ["-define", "bmp3:alpha=true"], "BMP3"),
    ("im_rgb565.bmp", "rgb", ["-define", "bmp:subtype=RGB565"], "BMP"),
    ("im_rgb555.bmp", "rgb", ["-define", "bmp:subtype=RGB555"], "BMP"),
    ("im_argb1555.bmp", "rgba", ["-define", "bmp:subtype=ARGB1555"], "BMP"),
    ("im_argb4444.bmp", "rgba", ["-define", "bmp:subtype=ARGB4444"], "BMP"),
    ("im_rgba32.bmp", "rgba", [], "BMP"),
    ("im_os2.bmp", "rgb", ["-colors", "12", "-type", "palette"], "BMP2"),  # 12-byte header
]
for name, kind, opts, fmt in magick:
    subprocess.run(["/usr/bin/convert", f"/tmp/zel_src_{kind}.png", *opts, f"{fmt}:{name}"],
                   check=True)


def masked(d, bits, masks):
    """Decodes a 16- or 32-bit file by its masks (red, green, blue, alpha)."""
    off = struct.unpack_from("<I", d, 10)[0]
    row = (bits * W + 31) // 32 * 4
    out = bytearray()
    for y in range(H):  # file order: bottom row first
        for x in range(W):
            p = off + y * row + x * bits // 8
            w = struct.unpack_from("<H" if bits == 16 else "<I", d, p)[0]
            px = []
            for i, m in enumerate(masks):
                if m == 0:
                    px.append(255 if i == 3 else 0)
                    continue
                shift = (m & -m).bit_length() - 1
                n = bin(m).count("1")
                v = (w & m) >> shift
                px.append((v * 255 + ((1 << n) - 1) // 2) // ((1 << n) - 1))
            r, g, b, a = px
            out += bytes([b, g, r, a])
    return bytes(out)


def expected(name):
    d = open(name, "rb").read()
    if struct.unpack_from("<I", d, 14)[0] == 12:  # OS/2 1.x: colour table only
        im = Image.open(name).convert("RGBA").transpose(Image.FLIP_TOP_BOTTOM)
        return bytes(b for r, g, b, a in im.getdata() for b in (b, g, r, 255))
    size = struct.unpack_from("<I", d, 14)[0]
    bits = struct.unpack_from("<H", d, 28)[0]
    comp = struct.unpack_from("<I", d, 30)[0]
    if bits in (16, 32):
        if comp == 3:
            masks = list(struct.unpack_from("<4I", d, 54))
            if size < 56:
                masks[3] = 0
        elif bits == 16:
            masks = [0x7C00, 0x3E0, 0x1F, 0]
        else:
            masks = [0xFF0000, 0xFF00, 0xFF, 0xFF000000]
        out = masked(d, bits, masks)
        try:  # cross-check the colours with Pillow where it reads the file
            pil = Image.open(name).convert("RGB").transpose(Image.FLIP_TOP_BOTTOM).tobytes()
            keep = [0xFF & ~((1 << (8 - bin(m).count("1"))) - 1) for m in masks[:3]]
            for i in range(W * H):
                r, g, b = pil[3 * i:3 * i + 3]
                o = out[4 * i:4 * i + 3]
                assert (b & keep[2], g & keep[1], r & keep[0]) == (o[0] & keep[2], o[1] & keep[1], o[2] & keep[0]), name
        except OSError:
            pass
        return out
    im = Image.open(name).convert("RGBA").transpose(Image.FLIP_TOP_BOTTOM)
    return bytes(b for r, g, b, a in im.getdata() for b in (b, g, r, 255))


for name in sorted(f for f in os.listdir(".") if f.endswith(".bmp")):
    with open(name[:-4] + ".bgra", "wb") as f:
        f.write(expected(name))
