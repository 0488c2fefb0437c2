#!/usr/bin/env bash
# A private desktop session for the desktop tests: an X display (Xvfb, 1600 x 1000) and
# a session bus. Writes "DISPLAY=..." and "DBUS_SESSION_BUS_ADDRESS=..." to the file $1
# once both run, and keeps them until it gets SIGTERM.
set -euo pipefail
out=$1
tmp=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  # Xvfb removes its socket in /tmp/.X11-unix as it ends: let it, before this script's
  # process group is ended.
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 0' TERM INT
# The bus and the services it starts (the accessibility bus among them) keep their
# sockets and files in this session's own runtime folder, not the runner's.
mkdir -m 0700 "$tmp/run"
export XDG_RUNTIME_DIR="$tmp/run" NO_AT_BRIDGE=1

# -noreset: by default the server resets when its last client leaves, and a program
# connecting during that reset is refused; the tests' own short connections (looking
# for the window) would keep causing such resets.
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp -noreset 3>"$tmp/display" >"$tmp/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 200); do
  [ -s "$tmp/display" ] && break
  sleep 0.05
done
[ -s "$tmp/display" ] || { cat "$tmp/xvfb.log" >&2; exit 1; }
display=":$(head -n1 "$tmp/display")"

dbus-daemon --session --fork --print-address=4 --print-pid=5 4>"$tmp/bus" 5>"$tmp/buspid" 2>/dev/null
pids+=("$(head -n1 "$tmp/buspid")")
bus=$(head -n1 "$tmp/bus")

printf 'DISPLAY=%s\nDBUS_SESSION_BUS_ADDRESS=%s\n' "$display" "$bus" >"$out.tmp"
mv "$out.tmp" "$out"
while true; do sleep 1; done
