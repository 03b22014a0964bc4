#!/usr/bin/env bash
# Takes the README's screenshots: the real program in a network namespace of its
# own, a bounded sender in a second one, driven by xdotool under Xvfb.
#   xvfb-run -a -s "-screen 0 1280x900x24" tools/screenshots.sh <build dir> <out dir>
# Needs root (namespaces), xdotool and ImageMagick's import.
set -euo pipefail
build=$(realpath "${1:-build}")
out=$(realpath "${2:-docs}")
a=gvshot$$a
b=gvshot$$b
work=$(mktemp -d)
pid=""
cleanup() {
  [ -n "$pid" ] && kill -INT "$pid" 2>/dev/null || true
  ip netns del "$a" 2>/dev/null || true
  ip netns del "$b" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$a"; ip netns add "$b"
ip link add gva0 netns "$a" type veth peer name gvb0 netns "$b"
ip -n "$a" link set lo up; ip -n "$b" link set lo up
ip -n "$a" addr add 10.77.0.1/24 dev gva0
ip -n "$b" addr add 10.77.0.2/24 dev gvb0; ip -n "$b" addr add 10.77.0.3/24 dev gvb0
ip -n "$a" link set gva0 up; ip -n "$b" link set gvb0 up
ip -n "$b" route add 224.0.0.0/4 dev gvb0

click() { xdotool mousemove "$1" "$2" click 1; sleep "${3:-0.7}"; }
window_shot() { import -window root -crop "$(xdotool getwindowgeometry --shell "$wid" | awk -F= '/WIDTH/{w=$2}/HEIGHT/{h=$2}END{print w"x"h"+0+0"}')" "$1"; }

for theme in dark light; do
  export APPDATA="$work/$theme"
  mkdir -p "$APPDATA/Gravelin"
  # The default settings record with the theme index set (light 0, dark 1).
  python3 - "$APPDATA/Gravelin/Gravelin.json" "$theme" <<'PY'
import sys
def t(s): b = s.encode(); return bytes([0x8C, len(b)]) + b + b"\x94"
body = t("__main__") + t("Preferences") + b"\x93\x94\x29\x81\x94\x7d\x94\x28"
for name, value in [("port", b"\x5d\x94"), ("last_port_index", b"\x4b\x00"), ("join", b"\x5d\x94"),
                    ("last_join_index", b"\x4b\x00"), ("leave", b"\x5d\x94"), ("last_leave_index", b"\x4b\x00"),
                    ("last_palette_index", b"\x4b" + (b"\x01" if sys.argv[2] == "dark" else b"\x00"))]:
    body += t(name) + value
body += b"\x75\x62\x2e"
open(sys.argv[1], "wb").write(b"\x80\x05\x95" + len(body).to_bytes(8, "little") + body)
PY
  ip netns exec "$a" "$build/gravelin" >"$work/$theme.log" 2>&1 &
  pid=$!
  for _ in $(seq 50); do wid=$(xdotool search --name "Gravelin v0.0.1" 2>/dev/null | head -1) && [ -n "$wid" ] && break; sleep 0.2; done
  sleep 2
  click 717 128 0.5; xdotool key Down Return; sleep 0.5   # the veth adapter
  click 1034 118 1                                        # Start
  click 924 227 1.5                                       # Join 239.254.12.16
  ip netns exec "$b" "$build/tools/gravelin-send" -q -g 239.254.12.16 -p 50019 -i 10.77.0.2 -s 700 -r 200 -n 500 &
  ip netns exec "$b" "$build/tools/gravelin-send" -q -g 239.254.12.16 -p 50019 -i 10.77.0.3 -s 300 -r 50 -n 120 &
  sleep 2.2
  window_shot "$out/screenshot-$theme.png"
  wait %2 %3 2>/dev/null || true
  kill -INT "$pid"; wait "$pid" 2>/dev/null || true
  pid=""
done
