#!/usr/bin/env bash
# scripts/check_layers.sh on small hand-made trees: it passes a tree whose
# includes all look down, and fails one that includes a layer above (the
# control block of the dataset layer included, which no lower layer may
# name), naming each offending line and nothing else.
set -euo pipefail
check=$(cd "$(dirname "$0")/.." && pwd)/scripts/check_layers.sh
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
fail() { echo "check_layers_test: $*" >&2; exit 1; }

mkdir -p "$tree/src/format" "$tree/src/index" "$tree/src/records" "$tree/src/api"
printf '#include "format/layout.h"\n#include <cstdint>\n#include "korbase.h"\n' > "$tree/src/format/a.h"
printf '#include "files/files.h"\n#include "index/b.h"\n' > "$tree/src/index/b.cc"
printf '#include "repair/repair.h"\n#include "index/b.h"\n' > "$tree/src/api/c.cc"
"$check" "$tree/src" >/dev/null 2>&1 || fail "a tree that looks down was refused"

printf '#include "format/layout.h"\n  #  include "records/records.h"\n' > "$tree/src/index/d.h"
printf '#include "index/d.h"\n#include "dataset/dataset.h"\n' > "$tree/src/records/f.cc"
mkdir -p "$tree/src/misc" && touch "$tree/src/misc/e.h"
if out=$("$check" "$tree/src" 2>&1); then fail "a tree that looks up passed"; fi
grep -q '^index/d.h:2: includes records/records.h' <<<"$out" || fail "the line is not named: $out"
grep -q '^records/f.cc:2: includes dataset/dataset.h' <<<"$out" || fail "the control block is not named: $out"
grep -q '^misc/e.h: in a folder' <<<"$out" || fail "the unknown folder is not named: $out"
[ "$(wc -l <<<"$out")" -eq 3 ] || fail "more than the three faults named: $out"
echo "check_layers_test: passed"
