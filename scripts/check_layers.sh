#!/usr/bin/env bash
# Fails when a source file includes a header of a higher layer.
#
# Layers, bottom first; a file may include headers of its own folder and of folders on
# a lower line, never of its own line's neighbours or anything above:
#   util
#   db onnx assets
#   settings audio speech model_manager
#   core
#   meeting
#   recording
#   processing
#   bridge
#   app
#   shell (the desktop shell)
#   src/main.cpp (the program's entry: the desktop shell or --serve)
#
# Headers of src/ are included in quotes by their path under src/ ("core/state.h") or,
# in the same folder, by name: never with angle brackets, which hide them among the
# system's headers, and never through "../", which hides the folder they come from.
#
# Usage: check_layers.sh [SOURCE_FOLDER]   (default: src/ beside this script)
#        check_layers.sh --self-check      (plants faults in a temporary tree)
set -euo pipefail

LAYERS=(
  "util"
  "db onnx assets"
  "settings audio speech model_manager"
  "core"
  "meeting"
  "recording"
  "processing"
  "bridge"
  "app"
  "shell"
  "."
)

rank_of() {
  local folder=$1 i
  for i in "${!LAYERS[@]}"; do
    for name in ${LAYERS[$i]}; do
      if [[ $name == "$folder" ]]; then
        echo "$i"
        return
      fi
    done
  done
  echo -1
}

check_tree() {
  local src=$1 failures=0 file rel folder rank line target target_folder target_rank
  while IFS= read -r -d '' file; do
    rel=${file#"$src"/}
    if [[ $rel == */* ]]; then folder=${rel%%/*}; else folder=.; fi
    rank=$(rank_of "$folder")
    if ((rank < 0)); then
      echo "$rel: folder \"$folder\" has no layer; add it to scripts/check_layers.sh" >&2
      failures=$((failures + 1))
      continue
    fi
    while IFS= read -r line; do
      if [[ $line =~ \<([^\>]*)\> ]]; then
        target=${BASH_REMATCH[1]}
        if [[ $target == */* && -d $src/${target%%/*} ]]; then
          echo "$rel includes <$target>: a header of src/ is included in quotes, as \"$target\"" >&2
          failures=$((failures + 1))
        fi
        continue
      fi
      target=${line#*\"}
      target=${target%%\"*}
      if [[ $target == ../* || $target == */../* || $target == ./* || $target == */./* ]]; then
        echo "$rel includes \"$target\": name the header by its path under src/, without ./ or ../" >&2
        failures=$((failures + 1))
        continue
      fi
      # A name without a folder is the including file's neighbour.
      [[ $target == */* ]] || continue
      target_folder=${target%%/*}
      [[ $target_folder == "$folder" ]] && continue
      target_rank=$(rank_of "$target_folder")
      if ((target_rank < 0)); then
        [[ -e $src/$target ]] || continue  # not one of ours (a system header in quotes)
        echo "$rel includes $target: folder \"$target_folder\" has no layer" >&2
        failures=$((failures + 1))
      elif ((target_rank >= rank)); then
        echo "$rel includes $target: \"$folder\" must not include \"$target_folder\" (same or higher layer)" >&2
        failures=$((failures + 1))
      fi
    done < <(grep -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]' "$file" || true)
  done < <(find "$src" -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.hpp' -o -name '*.cc' \) -print0)
  if ((failures > 0)); then
    echo "$failures include(s) against the layers" >&2
    return 1
  fi
}

self_check() {
  local tmp status=0
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/tovalmie-layers.XXXXXX")
  trap 'rm -rf "$tmp"' RETURN
  mkdir -p "$tmp/src/util" "$tmp/src/core" "$tmp/src/meeting" "$tmp/src/app" "$tmp/src/speech" "$tmp/src/audio"
  printf '#pragma once\n' > "$tmp/src/util/fs.h"
  printf '#pragma once\n#include "util/fs.h"\n' > "$tmp/src/core/state.h"
  printf '#pragma once\n#include "core/state.h"\n#include "records.h"\n#include <vector>\n#include <nlohmann/json.hpp>\n' > "$tmp/src/meeting/folders.h"
  printf '#include "meeting/folders.h"\n' > "$tmp/src/app/serve.cpp"
  printf '#include "app/serve.h"\n' > "$tmp/src/main.cpp"
  printf '#pragma once\n' > "$tmp/src/speech/vad.h"
  printf '#pragma once\n' > "$tmp/src/audio/wav.h"
  if ! check_tree "$tmp/src" 2>/dev/null; then
    echo "self-check: a clean tree was refused" >&2
    status=1
  fi
  local -a planted=(
    "src/util/fs.h:#include \"core/state.h\""
    "src/core/state.h:  #  include \"app/serve.h\""
    "src/speech/vad.h:#include \"audio/wav.h\""
    "src/core/state.h:#include <util/fs.h>"
    "src/meeting/folders.h:#include \"../core/state.h\""
    "src/meeting/folders.h:#include \"./records.h\""
    "src/newfolder/x.h:#pragma once"
  )
  local entry path text
  for entry in "${planted[@]}"; do
    path=${entry%%:*}
    text=${entry#*:}
    mkdir -p "$(dirname "$tmp/$path")"
    cp -f "$tmp/$path" "$tmp/$path.orig" 2>/dev/null || : > "$tmp/$path.orig"
    printf '%s\n' "$text" >> "$tmp/$path"
    if check_tree "$tmp/src" 2>/dev/null; then
      echo "self-check: a planted fault passed: $path: $text" >&2
      status=1
    fi
    mv -f "$tmp/$path.orig" "$tmp/$path"
    [[ -s $tmp/$path ]] || rm -f "$tmp/$path"
  done
  return $status
}

root=$(cd "$(dirname "$0")/.." && pwd)
if [[ ${1:-} == --self-check ]]; then
  self_check && echo "check_layers.sh self-check passed"
else
  check_tree "${1:-$root/src}" && echo "Layers hold"
fi
