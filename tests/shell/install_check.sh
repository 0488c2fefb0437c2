#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks what a Linux desktop reads of it:
# the desktop entry (desktop-file-validate), its icon in every hicolor size, and that
# the installed program finds its libraries.
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
id=app.tovalmie.desktop
entry="$prefix/share/applications/$id.desktop"
desktop-file-validate "$entry"
grep -qx "Icon=$id" "$entry"
grep -qx "Name=Tovalmie" "$entry"
grep -q "^Exec=.*/bin/tovalmie$" "$entry"
# Outputs are read whole before they are searched: with pipefail, `grep -q` leaving early
# fails the pipe when the writer is still writing (SIGPIPE).
for size in 32 48 128 256 512; do
  icon="$prefix/share/icons/hicolor/${size}x${size}/apps/$id.png"
  [ "$(identify -format '%w %h' "$icon")" = "$size $size" ] || { echo "bad icon $icon"; exit 1; }
done
test -s "$prefix/share/icons/hicolor/scalable/apps/$id.svg"
# The installed program runs from its own folder's libraries, not the build's.
libraries=$(ldd "$prefix/bin/tovalmie")
if grep -q 'not found' <<<"$libraries"; then echo "$libraries"; exit 1; fi
grep -q "=> $prefix/bin/../lib/tovalmie/libonnxruntime.so.1" <<<"$libraries" || { echo "$libraries"; exit 1; }
