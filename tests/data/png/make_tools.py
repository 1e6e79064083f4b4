#!/usr/bin/python3
"""Writes tools/: small PNGs of every colour type and bit depth as Pillow and
ImageMagick write them (ImageMagick at /usr/bin/convert)."""
import subprocess
from pathlib import Path

from PIL import Image

here = Path(__file__).resolve().parent / "tools"
W, H = 13, 9  # odd sizes: partial bytes at low depths, every Adam7 pass uneven


def rgba(x, y):
    return ((x * 19 + y * 3) & 255, (y * 29) & 255, (x * y * 7) & 255, (x * 17 + y * 11) & 255)


base = Image.new("RGBA", (W, H))
base.putdata([rgba(x, y) for y in range(H) for x in range(W)])
base.save(here / "src.png")

base.convert("1").save(here / "pil_1.png")
base.convert("L").save(here / "pil_l.png")
base.convert("LA").save(here / "pil_la.png")
base.convert("RGB").save(here / "pil_rgb.png")
base.save(here / "pil_rgba.png")
p = base.convert("RGB").convert("P", palette=Image.ADAPTIVE, colors=16)
p.save(here / "pil_p4.png", bits=4)
p.save(here / "pil_p_trns.png", transparency=3)
base.convert("L").save(here / "pil_l_trns.png", transparency=40)
base.convert("RGB").save(here / "pil_rgb_trns.png", transparency=(0, 0, 0))
i16 = Image.new("I;16", (W, H))
i16.putdata([(x * 5000 + y * 300) & 0xFFFF for y in range(H) for x in range(W)])
i16.save(here / "pil_i16.png")

src = str(here / "src.png")
magick = [
    ("im_gray1.png", ["-colorspace", "Gray", "-depth", "1", "-type", "Bilevel"]),
    ("im_gray2.png", ["-alpha", "off", "-colorspace", "Gray", "-depth", "2"]),
    ("im_gray4.png", ["-alpha", "off", "-colorspace", "Gray", "-depth", "4"]),
    ("im_pal2.png", ["-alpha", "off", "-colors", "4", "-define", "png:bit-depth=2", "PNG8:"]),
    ("im_gray8.png", ["-colorspace", "Gray", "-depth", "8", "-alpha", "off"]),
    ("im_gray16.png", ["-colorspace", "Gray", "-depth", "16", "-alpha", "off"]),
    ("im_graya16.png", ["-colorspace", "Gray", "-depth", "16", "-define", "png:color-type=4"]),
    ("im_pal1.png", ["-alpha", "off", "-colors", "2", "-define", "png:bit-depth=1", "PNG8:"]),
    ("im_pal8.png", ["-colors", "200", "PNG8:"]),
    ("im_rgb8.png", ["-alpha", "off", "PNG24:"]),
    ("im_rgba8.png", ["PNG32:"]),
    ("im_rgb16.png", ["-alpha", "off", "-depth", "16", "PNG48:"]),
    ("im_rgba16.png", ["-depth", "16", "PNG64:"]),
    ("im_rgba8_interlaced.png", ["-interlace", "PNG", "PNG32:"]),
    ("im_gray16_interlaced.png", ["-colorspace", "Gray", "-depth", "16", "-alpha", "off",
                                  "-interlace", "PNG"]),
]
for name, args in magick:
    prefix = ""
    if args and args[-1].endswith(":"):
        prefix = args.pop()
    subprocess.run(["/usr/bin/convert", src] + args + [prefix + str(here / name)], check=True)
(here / "src.png").unlink()
