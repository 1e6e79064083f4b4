#!/usr/bin/env bash
# Rebuilds the small JPEG files in tests/data/jpeg that declare large
# pictures, with cjpeg (libjpeg-turbo-progs); the tests need no cjpeg.
set -euo pipefail
out=$(cd "$(dirname "$0")" && pwd)

# A flat 16384 x 16384 grey picture, progressive and arithmetic-coded: a
# complete file of some 200 bytes whose decoding holds 512 MiB of coefficients.
python3 -c '
import sys
w = h = 16384
sys.stdout.buffer.write(b"P5\n%d %d\n255\n" % (w, h))
row = bytes([128]) * w
for _ in range(h):
    sys.stdout.buffer.write(row)
' | cjpeg -arithmetic -progressive -grayscale -outfile "$out/flat_arith_16k.jpg"
ls -l "$out/flat_arith_16k.jpg"
