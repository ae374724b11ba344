#!/usr/bin/env bash
# The soak test, outside CI: several processes share one dataset in mode 3
# with random operations for a set time, then the dataset is checked
# against what they did and against its layout on disk.
#
#   scripts/soak.sh [SECONDS] [PROCESSES] [SEED]     (default 300 s, 4, 1)
#
# Builds the soak program in build-soak (Debug, AddressSanitizer and
# UndefinedBehaviorSanitizer; SOAK_SANITIZE=OFF for a plain build) and
# prints its figures: operations, processes, duration, faults seen.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${SOAK_BUILD:-$ROOT/build-soak}
SECONDS_TO_RUN=${1:-300}
PROCESSES=${2:-4}
SEED=${3:-1}

mkdir -p "$BUILD"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Debug -DKORBASE_SANITIZE="${SOAK_SANITIZE:-ON}" \
  > "$BUILD/soak-configure.log" 2>&1 || { cat "$BUILD/soak-configure.log"; exit 1; }
cmake --build "$BUILD" -j "$(nproc)" --target rel_soak > "$BUILD/soak-build.log" 2>&1 ||
  { tail -40 "$BUILD/soak-build.log"; exit 1; }

FOLDER=$(mktemp -d "${TMPDIR:-/tmp}/korsoak.XXXXXX")
trap 'rm -rf "$FOLDER"' EXIT
echo "soak: $PROCESSES processes for $SECONDS_TO_RUN s (seed $SEED) in $FOLDER"
"$BUILD/tests/rel_soak" "$FOLDER" "$SECONDS_TO_RUN" "$PROCESSES" "$SEED"
