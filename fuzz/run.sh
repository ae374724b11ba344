#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer (AddressSanitizer and
# UndefinedBehaviorSanitizer on) into build-fuzz and runs each one for a
# bounded time from its committed seed corpus.
#
#   fuzz/run.sh                 every target, FUZZ_SECONDS (default 20) each
#   fuzz/run.sh decode 300      one target for five minutes
#   fuzz/run.sh seeds           writes the seed corpus anew (fuzz/make_seeds.cc)
#
# New inputs the fuzzer finds go to build-fuzz/corpus/<target>, never into
# the committed seeds; a crashing input is kept as build-fuzz/crashes/<target>-*
# and the script ends with a failure. Turn each crash into a regression test
# (tests/regress_*_test.cc) before mending it.
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${FUZZ_BUILD:-$ROOT/build-fuzz}
SECONDS_EACH=${FUZZ_SECONDS:-20}
ALL_TARGETS=(keydefs decode fields open_files sequence)
TARGETS=("${ALL_TARGETS[@]}")
MAKE_SEEDS=0
if [ $# -ge 1 ] && [ "$1" = seeds ]; then MAKE_SEEDS=1; TARGETS=(); shift; fi
if [ $# -ge 1 ]; then TARGETS=("$1"); fi
if [ $# -ge 2 ]; then SECONDS_EACH=$2; fi

CC=${CC_FUZZ:-clang}
CXX=${CXX_FUZZ:-clang++}
SANITIZE="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"

set -e
# The library is compiled here directly (every source under src/ but the
# Win32 layer), instrumented for coverage, into one archive.
mkdir -p "$BUILD/obj"
FLAGS="-std=c++20 -O1 -g -fsanitize=fuzzer-no-link $SANITIZE -DKORBASE_BUILDING -I$ROOT/include -I$ROOT/src"
newest_header=$(find "$ROOT/src" "$ROOT/include" -name '*.h' -printf '%T@\n' | sort -n | tail -1)
objects=()
stale=()
while IFS= read -r source; do
  object="$BUILD/obj/$(echo "${source#$ROOT/src/}" | tr '/' '_').o"
  objects+=("$object")
  if [ ! -f "$object" ] || [ "$source" -nt "$object" ] ||
     [ "$(stat -c %Y "$object")" -lt "${newest_header%.*}" ]; then
    stale+=("$source")
  fi
done < <(find "$ROOT/src" -name '*.cc' ! -path '*/platform/win32/*' | sort)
if [ ${#stale[@]} -ne 0 ]; then
  printf '%s\n' "${stale[@]}" | xargs -P "$(nproc)" -I{} sh -c \
    'o="$0/obj/$(echo "${1#$2/src/}" | tr / _).o"; '"$CXX"' '"$FLAGS"' -c "$1" -o "$o"' "$BUILD" {} "$ROOT"
fi
rm -f "$BUILD/libkorbase_fuzz.a"
ar rcs "$BUILD/libkorbase_fuzz.a" "${objects[@]}"
for target in "${TARGETS[@]}"; do
  "$CXX" -std=c++20 -O1 -g -fsanitize=fuzzer $SANITIZE -I"$ROOT/include" -I"$ROOT/src" \
    "$ROOT/fuzz/$target.cc" "$BUILD/libkorbase_fuzz.a" -o "$BUILD/fuzz_$target"
done
if [ $MAKE_SEEDS -eq 1 ]; then
  "$CXX" -std=c++20 -O1 -g $SANITIZE -I"$ROOT/include" -I"$ROOT/src" "$ROOT/fuzz/make_seeds.cc" \
    "$BUILD/libkorbase_fuzz.a" -o "$BUILD/make_seeds"
  for target in "${ALL_TARGETS[@]}"; do rm -rf "$ROOT/fuzz/corpus/$target"; mkdir -p "$ROOT/fuzz/corpus/$target"; done
  "$BUILD/make_seeds" "$ROOT/fuzz/corpus"
  echo "seeds written: $(find "$ROOT/fuzz/corpus" -type f | wc -l) files"
  exit 0
fi
set +e

failed=()
for target in "${TARGETS[@]}"; do
  corpus="$BUILD/corpus/$target"
  mkdir -p "$corpus" "$BUILD/crashes"
  cp -n "$ROOT/fuzz/corpus/$target"/* "$corpus"/ 2>/dev/null
  echo "fuzz $target: ${SECONDS_EACH}s from $(ls "$corpus" | wc -l) inputs"
  # Leak checks stay on: every input must release what it took.
  "$BUILD/fuzz_$target" "$corpus" -max_total_time="$SECONDS_EACH" -timeout=10 \
    -rss_limit_mb=2048 -max_len=90000 -print_final_stats=1 \
    -artifact_prefix="$BUILD/crashes/$target-" > "$BUILD/fuzz_$target.log" 2>&1
  status=$?
  grep -E "^stat::number_of_executed_units|^stat::new_units_added" "$BUILD/fuzz_$target.log" |
    sed "s/^/  /"
  if [ $status -ne 0 ]; then
    echo "fuzz $target: FAILED (status $status)"
    grep -E "ERROR|SUMMARY|model disagreement|Test unit written" "$BUILD/fuzz_$target.log" | head -20
    failed+=("$target")
  else
    echo "fuzz $target: passed"
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz targets failed: ${failed[*]}"
  exit 1
fi
echo "fuzz targets passed: ${TARGETS[*]}"
