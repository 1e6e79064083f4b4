#!/usr/bin/env bash
# Whole zelimg runs on an 8192 x 8192 Targa to Targa, with and without huge
# pages for the pixel buffer, interleaved round by round: the median, fastest
# and slowest ms of each. bench/huge_pages.sh [ROUNDS] [ZELIMG...]
# (default 9 rounds, build/zelimg). Needs Debian's python3-pil.
set -euo pipefail
rounds=${1:-9}
shift || true
root=$(cd "$(dirname "$0")/.." && pwd)
bins=("$@")
((${#bins[@]})) || bins=("$root/build/zelimg")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 -c "
from PIL import Image
Image.effect_noise((8192, 8192), 40).convert('RGB').save('$work/in.tga')"
export ZELIMGIO_REGISTRY=$work/registry.db
declare -A times
for ((r = 0; r < rounds; r++)); do
  for b in "${bins[@]}"; do
    for huge in 1 0; do
      rm -f "$work/out.tga"  # a new file: replacing one syncs it
      start=$(date +%s%N)
      ZELIMGIO_HUGE_PAGES=$huge "$b" convert "$work/in.tga" "$work/out.tga"
      times["$b huge=$huge"]+="$((($(date +%s%N) - start) / 1000000)) "
    done
  done
done
for key in "${!times[@]}"; do
  echo "$key: $(tr ' ' '\n' <<<"${times[$key]}" | grep . | sort -n |
    awk '{a[NR] = $1} END {print "median", a[int((NR + 1) / 2)], "fastest", a[1], "slowest", a[NR]}')"
done | sort
