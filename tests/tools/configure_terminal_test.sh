#!/usr/bin/env bash
# zelimg configure on a real terminal: runs it in tmux, changes the JPEG
# quality by typing and with the trackbar's keys and the Targa type through its
# list, opens a page's help, presses Enter for OK, reads the screen with
# capture-pane, and checks that the next zelimg convert writes with the chosen
# settings (byte for byte the file that --set gives).
# Usage: tests/tools/configure_terminal_test.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(cd "${1:-build}" && pwd)
zelimg=$build/zelimg
work=$(mktemp -d)
socket=zelcfg-$$-0
runs=0
trap 'tmux -L "$socket" kill-server 2>/dev/null || true; rm -rf "$work"' EXIT
export ZELIMGIO_REGISTRY=$work/registry.db XDG_CONFIG_HOME=$work/config
input=$(pwd)/tests/data/targa/im_rgba32.tga

fail() {
  echo "configure terminal test: $*" >&2
  tmux -L "$socket" capture-pane -p -t 0 >&2 2>/dev/null || true
  exit 1
}
screen() { tmux -L "$socket" capture-pane -p -t 0; }
wait_for() {  # text
  for _ in $(seq 100); do
    screen | grep -qF -- "$1" && return 0
    sleep 0.1
  done
  fail "'$1' did not appear"
}

run_configure() {  # format [TERM [text to wait for]]; tmux sets TERM by default
  # A fresh server each time: a new session on a socket whose server is
  # still shutting down fails with "server exited unexpectedly".
  tmux -L "$socket" kill-server 2>/dev/null || true
  local tries env=${2:+TERM=$2 }
  for tries in 1 2 3; do
    runs=$((runs + 1))
    socket=zelcfg-$$-$runs
    tmux -L "$socket" new-session -d -x 100 -y 40 \
      "$env'$zelimg' configure $1; echo \"EXIT=\$?\"; sleep 60" && break
    [[ $tries == 3 ]] && fail "tmux did not start"
    sleep 1
  done
  wait_for "${3:-Export Image}"
}

# One exporter: the quality box has the focus; typing replaces its text. One
# page: the key line offers no page keys.
run_configure jpg
wait_for "Quality: [75"
screen | grep -qF "Ctrl+PgDn" && fail "page keys offered for one page"
tmux -L "$socket" send-keys -t 0 4 2
wait_for "Quality: [42"
tmux -L "$socket" send-keys -t 0 Enter
wait_for "EXIT=0"
screen | grep -qF "Settings stored in $XDG_CONFIG_HOME/zelimgio/settings.stg" || fail "no line says where the settings went"
"$zelimg" convert "$input" "$work/stored.jpg" >/dev/null
"$zelimg" convert "$input" "$work/set.jpg" --set quality=42 >/dev/null
"$zelimg" convert "$input" "$work/default.jpg" --set quality=75 >/dev/null
cmp -s "$work/stored.jpg" "$work/set.jpg" || fail "convert did not use quality 42"
cmp -s "$work/stored.jpg" "$work/default.jpg" && fail "quality 42 wrote the default file"

# All exporters: Alt+Down opens the Targa type list, Down and Enter choose
# 24 bits; to the JPEG page by its mnemonic, F1 shows its help and a key hides
# it, Tab to the trackbar, End moves it to 100; Ctrl+PgDn goes on to the PNG
# page; Enter is OK.
run_configure all
wait_for "Targa"
screen | grep -qF "Ctrl+PgDn: page" || fail "no page keys with four pages"
tmux -L "$socket" send-keys -t 0 M-Down
wait_for "|24 bit/pixel"
tmux -L "$socket" send-keys -t 0 Down Enter
wait_for "[24 bit/pixel"
tmux -L "$socket" send-keys -t 0 M-j
wait_for "Quality: [42"
tmux -L "$socket" send-keys -t 0 F1
wait_for "Help: Jpeg"
wait_for "Progressive: the picture is stored in passes"
tmux -L "$socket" send-keys -t 0 Escape
wait_for "Quality: [42"
tmux -L "$socket" send-keys -t 0 Tab End
wait_for "Quality: [100"
tmux -L "$socket" send-keys -t 0 C-NPage
wait_for "Interlaced"
tmux -L "$socket" send-keys -t 0 Enter
wait_for "EXIT=0"
"$zelimg" convert "$input" "$work/stored.jpg" >/dev/null
"$zelimg" convert "$input" "$work/set.jpg" --set quality=100 >/dev/null
cmp -s "$work/stored.jpg" "$work/set.jpg" || fail "convert did not use quality 100"
"$zelimg" convert "$input" "$work/stored.tga" >/dev/null
"$zelimg" convert "$input" "$work/set.tga" --set type=24 >/dev/null
cmp -s "$work/stored.tga" "$work/set.tga" || fail "convert did not use the 24-bit Targa type"

# A terminal curses cannot drive: one message that names the cause, no drawing.
run_configure jpg dumb "EXIT=1"
screen | grep -qF "(TERM=dumb) cannot move the cursor" || fail "TERM=dumb is not named as the cause"
screen | grep -qF "Export Image" && fail "the frame was drawn on a dumb terminal"
echo "configure terminal test: passed"
