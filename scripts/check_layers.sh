#!/usr/bin/env bash
# Fails when an engine source includes a folder above its own. The folders
# from the bottom up; a file may include its own folder and those below it.
#
#   scripts/check_layers.sh [SOURCE_ROOT]   (default: the repository's src/)
set -euo pipefail

root=${1:-$(cd "$(dirname "$0")/.." && pwd)/src}
layers=(platform format files index fields records notes dictionary dataset repair api)

rank() {
  local i
  for i in "${!layers[@]}"; do
    [ "${layers[$i]}" = "$1" ] && { echo "$i"; return; }
  done
  echo -1
}

bad=0
while IFS= read -r file; do
  rel=${file#"$root"/}
  own=$(rank "${rel%%/*}")
  if [ "$own" -lt 0 ]; then
    echo "$rel: in a folder that has no place among the layers" >&2
    bad=1
    continue
  fi
  while IFS=: read -r line text; do
    target=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]*)".*/\1/' <<<"$text")
    case "$target" in */*) ;; *) continue ;; esac  # korbase.h and the like
    theirs=$(rank "${target%%/*}")
    if [ "$theirs" -gt "$own" ]; then
      echo "$rel:$line: includes $target, a layer above ${rel%%/*}" >&2
      bad=1
    elif [ "$theirs" -lt 0 ]; then
      echo "$rel:$line: includes $target, outside the layers" >&2
      bad=1
    fi
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" || true)
done < <(find "$root" -type f \( -name '*.h' -o -name '*.cc' \) | sort)

[ "$bad" -eq 0 ] && echo "layers: every include looks down"
exit "$bad"
