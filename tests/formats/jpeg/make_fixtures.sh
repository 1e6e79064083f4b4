#!/usr/bin/env bash
# Rebuilds the JPEG test files in tests/data/jpeg from one photo-like source
# picture, with cjpeg, Pillow and ImageMagick, and the expected pixels with
# djpeg (binary PPM/PGM, top row first). Needs libjpeg-turbo-progs,
# python3-pil and imagemagick; the tests themselves need none of them.
set -euo pipefail
out=$(cd "$(dirname "$0")/../../data/jpeg" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
py=/usr/bin/python3
cd "$work"

# 61 × 27: odd sizes leave partial blocks at the right and bottom edges.
$py - <<'PY'
from PIL import Image
import random
random.seed(5)
w, h = 61, 27
im = Image.new("RGB", (w, h))
px = im.load()
for y in range(h):
    for x in range(w):
        r = (x * 4 + y * 2 + random.randint(0, 24)) % 256
        g = (255 - y * 9 + random.randint(0, 16)) % 256
        b = 200 if (x // 8 + y // 8) % 2 else 40
        if x > 45 and y < 8:
            r, g, b = 250, 20, 20      # a sharp red corner at the top right
        px[x, y] = (r, g, b)
im.save("src.ppm")
# A larger, smooth picture for the memory bound.
Image.linear_gradient("L").convert("RGB").save("grad.ppm")
PY

cjpeg -quality 85 -sample 2x2 -outfile "$out/cj_420.jpg" src.ppm
cjpeg -quality 85 -sample 2x1 -outfile "$out/cj_422.jpg" src.ppm
cjpeg -quality 85 -sample 1x1 -outfile "$out/cj_444.jpg" src.ppm
cjpeg -quality 85 -sample 1x2 -outfile "$out/cj_440.jpg" src.ppm
cjpeg -quality 85 -grayscale -outfile "$out/cj_grey.jpg" src.ppm
cjpeg -quality 85 -progressive -outfile "$out/cj_prog.jpg" src.ppm
cjpeg -quality 85 -progressive -grayscale -outfile "$out/cj_prog_grey.jpg" src.ppm
cjpeg -quality 85 -restart 1B -outfile "$out/cj_restart.jpg" src.ppm
cjpeg -quality 85 -rgb -outfile "$out/cj_rgb.jpg" src.ppm
cjpeg -quality 50 -progressive -outfile "$out/prog_256.jpg" grad.ppm
cjpeg -quality 50 -outfile "$out/seq_256.jpg" grad.ppm
cjpeg -quality 85 -arithmetic -outfile "$out/cj_arith.jpg" src.ppm
/usr/bin/convert src.ppm -quality 80 "$out/im_420.jpg"
/usr/bin/convert src.ppm -colorspace CMYK -quality 90 "$out/im_ycck.jpg"

OUT="$out" $py - <<'PY'
import os, random, struct
from PIL import Image
out = os.environ["OUT"]
src = Image.open("src.ppm")
src.save(f"{out}/pil_prog.jpg", quality=80, progressive=True)
src.convert("CMYK").save(f"{out}/pil_cmyk.jpg", quality=90)

def read(name):
    return bytearray(open(f"{out}/{name}", "rb").read())

def write(name, data):
    open(f"{out}/{name}", "wb").write(bytes(data))

def segments(data):
    """(marker, start, end) of each marker segment up to the first SOS, then
    each scan (SOS header and entropy data) and EOI."""
    i, found = 2, []
    while i < len(data):
        assert data[i] == 0xFF
        m = data[i + 1]
        if m == 0xD9:
            found.append((m, i, i + 2))
            break
        length = struct.unpack(">H", data[i + 2:i + 4])[0]
        end = i + 2 + length
        if m == 0xDA:  # entropy data runs to the next marker that is not RSTn or stuffing
            while not (data[end] == 0xFF and data[end + 1] not in (0x00,) and
                       not 0xD0 <= data[end + 1] <= 0xD7):
                end += 1
        found.append((m, i, end))
        i = end
    return found

def sof(data):
    return next(s for s in segments(data) if s[0] in (0xC0, 0xC1, 0xC2))[1]

# Four components without the Adobe marker: the file holds the inks themselves.
data = read("pil_cmyk.jpg")
app14 = next(s for s in segments(data) if s[0] == 0xEE)
write("cmyk_plain.jpg", data[:app14[1]] + data[app14[2]:])
raw = Image.open(f"{out}/cmyk_plain.jpg")
assert raw.mode == "CMYK" and "adobe" not in raw.info
rgb = Image.new("RGB", raw.size)
# Pillow shows every CMYK JPEG's samples inverted (255 - stored), Adobe or
# not; read as plain inks, colour = (255 - stored) * (255 - stored k) / 255.
rgb.putdata([tuple((v * k + 127) // 255 for v in (c, m, y)) for c, m, y, k in raw.getdata()])
rgb.save(f"{out}/cmyk_plain.ppm")

# Data that ends early: the library supplies the missing end.
data = read("cj_420.jpg")
write("truncated.jpg", data[:len(data) * 6 // 10])
data = read("cj_prog.jpg")
write("truncated_prog.jpg", data[:len(data) // 2])

# Damaged entropy data and a restart marker out of sequence.
data = read("cj_420.jpg")
scan = next(s for s in segments(data) if s[0] == 0xDA)
random.seed(9)
for k in range(scan[1] + 60, scan[1] + 90):
    if data[k] != 0xFF and data[k - 1] != 0xFF:
        data[k] = random.randint(0, 0xFE)
write("corrupt_data.jpg", data)
data = read("cj_restart.jpg")
rst = [k for k in range(len(data) - 1) if data[k] == 0xFF and 0xD0 <= data[k + 1] <= 0xD7]
data[rst[3] + 1] = 0xD0 + (data[rst[3] + 1] - 0xD0 + 3) % 8
write("corrupt_restart.jpg", data)

# Files that must be refused at opening.
write("empty.jpg", b"")
write("not_jpeg.jpg", b"P6\n2 2\n255\n" + bytes(12))
data = read("cj_420.jpg")
write("header_only.jpg", data[:scan[1]])
d = read("cj_420.jpg"); d[sof(d) + 4] = 12
write("bad_precision.jpg", d)
d = read("cj_420.jpg"); d[sof(d) + 7:sof(d) + 9] = struct.pack(">H", 0)
write("zero_width.jpg", d)
# A small file declaring a huge picture: progressive needs all its
# coefficients in memory; sequential would need more pixels than fit a count.
d = read("cj_prog.jpg"); d[sof(d) + 5:sof(d) + 9] = struct.pack(">HH", 40000, 40000)
write("huge_prog.jpg", d)
d = read("cj_420.jpg"); d[sof(d) + 5:sof(d) + 9] = struct.pack(">HH", 65500, 65500)
write("huge_pixels.jpg", d)
# The smallest scan of a progressive file, repeated far past any real file.
data = read("cj_prog.jpg")
scans = [s for s in segments(data) if s[0] == 0xDA]
small = min(scans, key=lambda s: s[2] - s[1])
eoi = segments(data)[-1][1]
write("many_scans.jpg", data[:eoi] + data[small[1]:small[2]] * 600 + data[eoi:])
PY

# Expected pixels: what djpeg shows (warnings about damaged data are expected).
for f in "$out"/cj_*.jpg "$out"/im_*.jpg "$out"/pil_*.jpg "$out"/truncated*.jpg "$out"/corrupt_*.jpg; do
  djpeg -pnm -outfile "${f%.jpg}.pnm" "$f" 2>/dev/null || [[ -s ${f%.jpg}.pnm ]]
done
mv "$out/cmyk_plain.ppm" "$out/cmyk_plain.pnm"
ls -l "$out"
