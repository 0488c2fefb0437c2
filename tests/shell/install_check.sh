#!/usr/bin/env bash
# Installs the build into a temporary prefix (not the one it was configured with, and
# holding a blank, as a per-user prefix may) and checks what a Linux desktop reads of it:
# the desktop entry (desktop-file-validate) and that it starts the program installed
# there, its icon in every hicolor size, that the program is stripped as the README's
# install lines ask, and that the installed program finds its libraries. The build is
# first brought up to date the way `scripts/run.sh` builds (the program alone), which
# must be enough to install; and an install that lacks a file leaves its prefix
# untouched.
set -euo pipefail
build=$1
prefix=$(mktemp -d "${TMPDIR:-/tmp}/tovalmie install.XXXXXX")
trap 'rm -rf "$prefix"' EXIT
# The largest hicolor icon is one that only the install uses.
only_installed="$build/icons/icon-512.png"

# Something the install needs is missing: it stops before it copies anything.
rm -f "$only_installed"
partial="$prefix/partial"
mkdir "$partial"
if cmake --install "$build" --prefix "$partial" >"$prefix/partial.txt" 2>&1; then
  echo "the install went on without $only_installed"; exit 1
fi
grep -q "Nothing was installed" "$prefix/partial.txt" || { cat "$prefix/partial.txt"; exit 1; }
left=$(find "$partial" -mindepth 1)
[ -z "$left" ] || { echo "a failed install left: $left"; exit 1; }

# What `scripts/run.sh` builds is what the install needs.
cmake --build "$build" --target tovalmie >/dev/null
cmake --install "$build" --prefix "$prefix" --strip >/dev/null
id=app.tovalmie.desktop
entry="$prefix/share/applications/$id.desktop"
desktop-file-validate "$entry"
grep -qx "Icon=$id" "$entry"
grep -qx "Name=Tovalmie" "$entry"
# The window's class (X11) and application id (Wayland) are the entry's name.
grep -qx "StartupWMClass=$id" "$entry"
exec_line=$(grep '^Exec=' "$entry")
[ "$exec_line" = "Exec=\"$prefix/bin/tovalmie\"" ] || { echo "wrong $exec_line"; exit 1; }
# GLib's launcher reads the entry as a desktop does. Without a display the program only
# logs its start and ends, so its log shows that the entry started it.
state="$prefix/state"
env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS HOME="$prefix/home" XDG_STATE_HOME="$state" \
  XDG_DATA_HOME="$prefix/data" gio launch "$entry" >/dev/null 2>&1
for _ in $(seq 200); do
  grep -qs "Tovalmie .* starting" "$state/tovalmie/tovalmie.log" && break
  sleep 0.05
done
grep -qs "Tovalmie .* starting" "$state/tovalmie/tovalmie.log" || { echo "the entry did not start $prefix/bin/tovalmie"; exit 1; }
# Outputs are read whole before they are searched: with pipefail, `grep -q` leaving early
# fails the pipe when the writer is still writing (SIGPIPE).
for size in 16 24 32 48 64 128 256 512; do
  icon="$prefix/share/icons/hicolor/${size}x${size}/apps/$id.png"
  [ "$(identify -format '%w %h' "$icon")" = "$size $size" ] || { echo "bad icon $icon"; exit 1; }
done
test -s "$prefix/share/icons/hicolor/scalable/apps/$id.svg"
# No symbol table or debugging sections left in the program.
sections=$(readelf -S --wide "$prefix/bin/tovalmie")
if grep -E '\.(symtab|debug_[a-z]+) ' <<<"$sections"; then echo "the installed program is not stripped"; exit 1; fi
# The installed program runs from its own folder's libraries, not the build's.
libraries=$(ldd "$prefix/bin/tovalmie")
if grep -q 'not found' <<<"$libraries"; then echo "$libraries"; exit 1; fi
grep -q "=> $prefix/bin/../lib/tovalmie/libonnxruntime.so.1" <<<"$libraries" || { echo "$libraries"; exit 1; }
