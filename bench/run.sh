#!/usr/bin/env bash
# Installs the peers (Debian packages), builds the benchmark with -O2 in
# build-bench, runs it and writes bench/results.md and bench/ratios.png.
#
#   bench/run.sh [--sizes 10000,100000,1000000] [--repeats 3] [--large-repeats R]
#                [--stores LIST] [--workloads LIST] [--calls-sizes 10000,100000]
#                [--folder DIR] [--cpus LIST] [--report-only]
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
    --report-only) report_only=1; shift ;;
    *) echo "run.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

[ -n "$large_repeats" ] || large_repeats=$repeats
[ -n "$folder" ] || folder=$build
pin=()
if [ -n "$cpus" ]; then
  command -v taskset >/dev/null || { echo "run.sh: --cpus needs taskset (util-linux)" >&2; exit 2; }
  pin=(taskset -c "$cpus")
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
if [ -n "$small" ]; then
  "${pin[@]}" "$build/korbench" --sizes "$small" --repeats "$repeats" --stores "$stores" \
    --workloads "$workloads" --folder "$folder" --output "$out/timing.tsv" || status=1
fi
if [ -n "$large" ]; then
  "${pin[@]}" "$build/korbench" --sizes "$large" --repeats "$large_repeats" --stores "$stores" \
    --workloads "$workloads" --folder "$folder" --output "$out/timing.tsv" || status=1
fi

# The statistics build counts KORBASE's own calls; one run is enough, the
# counts do not vary between runs.
korbase_stores=$(echo "$stores" | tr ',' '\n' | grep '^korbase' | paste -sd, - || true)
if [ -n "$korbase_stores" ] && [ -n "$calls_sizes" ]; then
  "${pin[@]}" "$build/korbench_calls" --sizes "$calls_sizes" --repeats 1 --stores "$korbase_stores" \
    --workloads "$workloads" --folder "$folder" --output "$out/calls.tsv" >/dev/null || status=1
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
