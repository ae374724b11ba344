#!/usr/bin/env bash
# Installs the peers (Debian packages), builds the benchmark with -O2 in
# build-bench, runs it and writes bench/results.md and bench/ratios.png.
#
#   bench/run.sh [--sizes 10000,100000,1000000] [--repeats 3] [--large-repeats R]
#                [--stores LIST] [--workloads LIST] [--calls-sizes 10000,100000]
#                [--folder DIR] [--cpus LIST [--split]] [--report-only]
#
# --sizes 10000,100000 skips the million-record runs (which take minutes per
# store); --large-repeats sets the number of runs for sizes of 10^6 and more
# (default: --repeats). Stores: korbase korbase-m3 korbase-m3-1 (mode 3 with
# LockTreeDepth=1 and MinDelay=1, four processes only) sqlite lmdb bdb; workload groups: seq
# main big procs procs2 (the four processes pinned to two processors). --report-only rewrites results.md and ratios.png from the
# last run's figures without running anything. The data sets are made under --folder (default: the build
# folder), on a disk file system like the one the library runs on. --cpus 9-14 pins every timed
# and counted run to those processors (taskset's list form; procs2 takes the first two of them);
# the build is not pinned and runs JOBS jobs at once when JOBS is set (else one per processor).
# --split (with six processors or more in --cpus) runs three parts at once, each on processors
# of its own: the single-process groups at 10^6 records and more of KORBASE and LMDB, then the
# single-process groups' counted run, on the first; those of SQLite and Berkeley DB on the
# second; the smaller sizes, then the large sizes' four-process groups and their counted run on
# the rest.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${KBENCH_BUILD:-$root/build-bench}
sizes=10000,100000,1000000
calls_sizes=10000,100000
repeats=3
large_repeats=""
stores=korbase,korbase-m3,korbase-m3-1,sqlite,lmdb,bdb
workloads=seq,main,big,procs,procs2
folder=""
cpus=""
split=0
report_only=0

while [ $# -gt 0 ]; do
  case "$1" in
    --sizes) sizes=$2; shift 2 ;;
    --calls-sizes) calls_sizes=$2; shift 2 ;;
    --repeats) repeats=$2; shift 2 ;;
    --large-repeats) large_repeats=$2; shift 2 ;;
    --stores) stores=$2; shift 2 ;;
    --workloads) workloads=$2; shift 2 ;;
    --folder) folder=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    --split) split=1; shift ;;
    --report-only) report_only=1; shift ;;
    *) echo "run.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

[ -n "$large_repeats" ] || large_repeats=$repeats
[ -n "$folder" ] || folder=$build
if [ -n "$cpus" ] && ! command -v taskset >/dev/null; then
  echo "run.sh: --cpus needs taskset (util-linux)" >&2; exit 2
fi
if [ "$split" -eq 1 ] && [ "$(taskset -c "$cpus" nproc 2>/dev/null || echo 0)" -lt 6 ]; then
  echo "run.sh: --split needs --cpus with six processors or more" >&2; exit 2
fi
out=$build/results
status=0

if [ "$report_only" -eq 0 ]; then
# ---- Packages ----------------------------------------------------------------
packages="cmake g++ libsqlite3-dev liblmdb-dev libdb5.3-dev python3-matplotlib"
missing=""
for p in $packages; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing="$missing $p"
  fi
done
if [ -n "$missing" ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  echo "run.sh: installing$missing"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq $missing
fi

# ---- Build ---------------------------------------------------------------------
# -O2 alone (CMake's Release flags would add -O3), as Debian builds the peers.
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS="" \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target korbench korbench_calls korprobe

# ---- Run -----------------------------------------------------------------------
mkdir -p "$out"
rm -f "$out/timing.tsv" "$out/calls.tsv"

small=$(echo "$sizes" | tr ',' '\n' | awk '$1 + 0 < 1000000' | paste -sd, - || true)
large=$(echo "$sizes" | tr ',' '\n' | awk '$1 + 0 >= 1000000' | paste -sd, - || true)
korbase_stores=$(echo "$stores" | tr ',' '\n' | grep '^korbase' | paste -sd, - || true)

# bench CPUS PROGRAM SIZES REPEATS WORKLOADS STORES OUTPUT: one run of the
# benchmark pinned to CPUS (unpinned when empty); nothing when a list is empty.
bench() {
  local cpus=$1 program=$2 sizes=$3 runs=$4 groups=$5 kinds=$6 output=$7
  [ -n "$sizes" ] && [ -n "$groups" ] && [ -n "$kinds" ] || return 0
  local pinned=()
  [ -z "$cpus" ] || pinned=(taskset -c "$cpus")
  "${pinned[@]}" "$build/$program" --sizes "$sizes" --repeats "$runs" --stores "$kinds" \
    --workloads "$groups" --folder "$folder" --output "$output"
}
# The items of a comma-separated list that are among the named ones.
among() { local list=$1; shift; echo "$list" | tr ',' '\n' | grep -xF -f <(printf '%s\n' "$@") | paste -sd, - || true; }
only() { among "$workloads" "$@"; }
# The statistics build counts KORBASE's own calls; one run is enough, the
# counts do not vary between runs.
calls() { bench "$1" korbench_calls "$calls_sizes" 1 "${2-$workloads}" "$korbase_stores" "$out/calls.tsv" >/dev/null; }

if [ "$split" -eq 0 ]; then
  bench "$cpus" korbench "$small" "$repeats" "$workloads" "$stores" "$out/timing.tsv" || status=1
  bench "$cpus" korbench "$large" "$large_repeats" "$workloads" "$stores" "$out/timing.tsv" || status=1
  calls "$cpus" || status=1
else
  # Three parts at once on processors of their own, about equally long:
  # the first runs the large sizes' single-process groups of KORBASE and
  # LMDB and then the counted run of the single-process groups, the second
  # those of SQLite and Berkeley DB, the rest the small sizes, the large
  # sizes' four-process groups (procs2 on the first two of them) and their
  # counted run (the four processes' calls depend on how they interleave,
  # so they are counted on as many processors).
  mapfile -t ids < <(for part in ${cpus//,/ }; do
    if [[ $part == *-* ]]; then seq "${part%-*}" "${part#*-}"; else echo "$part"; fi; done)
  rest=$(IFS=,; echo "${ids[*]:2}")
  single=$(only seq main big)
  (rc=0
   bench "${ids[0]}" korbench "$large" "$large_repeats" "$single" \
     "$(among "$stores" korbase korbase-m3 lmdb)" "$out/timing-1.tsv" || rc=1
   calls "${ids[0]}" "$single" || rc=1
   exit $rc) &
  first=$!
  (bench "${ids[1]}" korbench "$large" "$large_repeats" "$single" \
     "$(among "$stores" sqlite bdb)" "$out/timing-2.tsv") &
  second=$!
  (rc=0
   bench "$rest" korbench "$small" "$repeats" "$workloads" "$stores" "$out/timing-3.tsv" || rc=1
   bench "$rest" korbench "$large" "$large_repeats" "$(only procs procs2)" "$stores" "$out/timing-3.tsv" || rc=1
   calls "$rest" "$(only procs procs2)" || rc=1
   exit $rc) &
  third=$!
  for part in $first $second $third; do wait "$part" || status=1; done
  cat "$out"/timing-[123].tsv > "$out/timing.tsv" 2>/dev/null || true
  rm -f "$out"/timing-[123].tsv
fi

fi

# ---- Machine (also for a report whose run left none) ------------------------------
if [ "$report_only" -eq 0 ] || [ ! -f "$out/machine.txt" ]; then
mkdir -p "$out"
arch=$(dpkg --print-architecture)
{
  echo "processor: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), $(nproc --all) cores"
  echo "memory: $(free -g | awk '/^Mem:/{print $2}') GiB"
  echo "system: $(uname -sr), $(. /etc/os-release && echo "$PRETTY_NAME")"
  echo "file system of the data sets: $(df -T "$folder" | awk 'NR==2{print $2}')"
  echo "compiler: $(c++ --version | head -1)"
  echo "KORBASE built with: $(sed -n 's/^CXX_FLAGS = //p' "$build/CMakeFiles/kbench_korbase.dir/flags.make" 2>/dev/null | head -1)"
  echo "peers: Debian's packages, built with Debian's flags ($(dpkg-buildflags --get CFLAGS 2>/dev/null | sed 's/ -ffile-prefix-map=[^ ]*//') $(dpkg-buildflags --get CPPFLAGS 2>/dev/null), and what each package adds)"
  # SQLite tells how it was compiled; the options that bear on speed
  # (not the limits, defaults and extensions).
  echo "SQLite compiled with: $(/usr/bin/python3 -c "import sqlite3; print(', '.join(o for (o,) in sqlite3.connect(':memory:').execute('pragma compile_options') if not o.startswith(('MAX_', 'DEFAULT_', 'ENABLE_'))))" 2>/dev/null)"
  echo "peer versions: $(dpkg-query -W -f='${Package} ${Version}\n' libsqlite3-0:$arch liblmdb0:$arch libdb5.3:$arch 2>/dev/null | paste -sd, - | sed 's/,/, /g')"
  if [ -n "$cpus" ]; then echo "runs pinned to processors: $cpus (taskset)"; fi
  if [ "$split" -eq 1 ]; then
    echo "in three parts at once (--split): the single-process groups at 10^6 records and more of KORBASE and LMDB on the first processor, those of SQLite and Berkeley DB on the second, the smaller sizes and then the large sizes' four-process groups on the rest"
  fi
  echo "date: $(date -u +%Y-%m-%d)"
} > "$out/machine.txt"
fi

# ---- Report --------------------------------------------------------------------
/usr/bin/python3 "$here/chart.py" --timing "$out/timing.tsv" --calls "$out/calls.tsv" \
  --machine "$out/machine.txt" --repeats "$repeats" --large-repeats "$large_repeats" \
  --markdown "$here/results.md" --chart "$here/ratios.png"
echo "run.sh: wrote $here/results.md and $here/ratios.png"
[ "$status" -eq 0 ] || echo "run.sh: some workloads failed; see the notes in results.md" >&2
exit "$status"
