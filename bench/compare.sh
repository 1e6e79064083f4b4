#!/usr/bin/env bash
# Converts the same images with zelimg, ImageMagick, Pillow and libvips and
# prints, per task, each tool's median wall time and its ratio to zelimg
# (above 1: slower than zelimg). Tasks: decode each format to a 32-bit
# Targa, and encode each format from one.
#
#   bench/compare.sh [BUILD_DIR] [RUNS]     (default: build, 7 runs)
#   ZEL_COMPARE_SIZE=WxH sets the image size (default 4096x3072).
#
# Every tool runs as a command, so its start-up counts; on images this size it
# is a small part. libvips has no Targa or bitmap saver and reads Targa only
# through ImageMagick: it decodes to its own uncompressed .v format instead of
# a Targa, encodes from a .v file, and writes Targa and bitmap through
# magicksave. JPEG quality 90, PNG zlib level 6 with adaptive row filters
# (libpng's default; libvips by default filters nothing) for every tool.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
runs=${2:-7}
size=${ZEL_COMPARE_SIZE:-4096x3072}
zelimg=$build/zelimg
magick=/usr/bin/convert  # a stand-in may come first on PATH
python=/usr/bin/python3  # Debian's Python, which has Pillow
[[ -x $zelimg ]] || { echo "no $zelimg: build first"; exit 1; }

need=()
[[ -x $magick ]] || need+=(imagemagick)
$python -c 'import PIL' 2>/dev/null || need+=(python3-pil)
command -v vips >/dev/null || need+=(libvips-tools)
if ((${#need[@]})); then
  echo "installing ${need[*]}" >&2
  apt-get install -y -qq "${need[@]}" >/dev/null
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/zelimgio-compare.XXXXXX")
trap 'rm -rf "$work"' EXIT
export ZELIMGIO_REGISTRY=$work/registry.db XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data

# A photograph-like image: smooth gradients and shapes with mild noise, and an
# alpha channel, in each format (bitmap 24-bit, JPEG without alpha).
$python - "$work" "$size" <<'PY'
import random, sys
from PIL import Image, ImageDraw, ImageFilter
work, size = sys.argv[1], sys.argv[2]
w, h = map(int, size.split("x"))
random.seed(7)
base = Image.linear_gradient("L").resize((w, h))
r = base
g = base.rotate(90).resize((w, h))
b = Image.radial_gradient("L").resize((w, h))
img = Image.merge("RGB", (r, g, b))
d = ImageDraw.Draw(img)
for _ in range(300):
    x, y = random.randrange(w), random.randrange(h)
    s = random.randrange(20, max(21, w // 6))
    d.ellipse((x, y, x + s, y + s), fill=tuple(random.randrange(256) for _ in range(3)))
img = img.filter(ImageFilter.GaussianBlur(2))
noise = Image.effect_noise((w, h), 12).convert("L")
img = Image.merge("RGB", [Image.blend(c, noise, 0.08) for c in img.split()])
alpha = Image.radial_gradient("L").resize((w, h)).point(lambda v: 255 - v // 2)
rgba = img.copy()
rgba.putalpha(alpha)
rgba.save(f"{work}/src.tga")
rgba.save(f"{work}/src.png", compress_level=6)
img.save(f"{work}/src.bmp")
img.save(f"{work}/src.jpg", quality=90)
PY
vips copy "$work/src.png" "$work/src.v"

# Pillow as a command: python3 -c with the conversion; JPEG and bitmap without alpha.
pil() {  # in out [save options]
  $python -c "import sys
from PIL import Image
im = Image.open(sys.argv[1])
im = im.convert('RGB' if sys.argv[2].endswith(('.jpg', '.bmp')) else 'RGBA')
im.save(sys.argv[2], **eval('dict(' + sys.argv[3] + ')'))" "$@"
}

# The median wall time of a command in milliseconds, over $runs runs.
median_ms() {
  local times=() i start end
  "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; echo NaN; return; }  # warm-up, and a check
  for ((i = 0; i < runs; i++)); do
    start=$(date +%s%N)
    "$@" >/dev/null 2>&1
    end=$(date +%s%N)
    times+=($(((end - start) / 1000)))
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {m = NR % 2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2; printf "%.1f\n", m/1000}'
}

o=$work/out
printf '%s image, median of %s runs, wall ms (ratio to zelimg)\n\n' "$size" "$runs"
printf '| task | zelimg | ImageMagick | Pillow | libvips |\n|---|---:|---:|---:|---:|\n'
row() {  # task zelimg-ms peer-ms...
  local task=$1 z=$2
  shift 2
  local line="| $task | $z"
  for p in "$@"; do line+=" | $p ($(awk -v p="$p" -v z="$z" 'BEGIN {printf "%.2f", p / z}'))"; done
  echo "$line |"
}
for fmt in tga bmp jpg png; do
  src=$work/src.$fmt
  row "decode $fmt" \
    "$(median_ms "$zelimg" convert "$src" "$o.tga" --set type=32 --set rle=0)" \
    "$(median_ms $magick "$src" -alpha set -compress None "$o.tga")" \
    "$(median_ms pil "$src" "$o.tga" "")" \
    "$(median_ms vips copy "$src" "$o.v")"
done
src=$work/src.tga
for fmt in tga bmp jpg png; do
  case $fmt in
    tga) zs=(--set type=32 --set rle=0) ms=(-compress None) ps="" vs=(magicksave "$work/src.v" "$o.tga") ;;
    bmp) zs=(--set type=24) ms=(-alpha off -type TrueColor) ps="" vs=(magicksave "$work/src.v" "$o.bmp") ;;
    jpg) zs=(--set quality=90) ms=(-quality 90) ps="quality=90" vs=(jpegsave "$work/src.v" "$o.jpg" --Q 90) ;;
    png) zs=(--set compression=6) ms=(-quality 65) ps="compress_level=6" vs=(pngsave "$work/src.v" "$o.png" --compression 6 --filter all) ;;
  esac
  row "encode $fmt" \
    "$(median_ms "$zelimg" convert "$src" "$o.$fmt" "${zs[@]}")" \
    "$(median_ms $magick "$src" "${ms[@]}" "$o.$fmt")" \
    "$(median_ms pil "$src" "$o.$fmt" "$ps")" \
    "$(median_ms vips "${vs[@]}")"
done
