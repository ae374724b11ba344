#!/usr/bin/env bash
# Builds korbase.dll for 32-bit Windows with MinGW-w64 and runs its tests
# under Wine, after installing both from Debian's packages when they are
# missing (32-bit Wine needs the i386 architecture). Also builds the Linux
# library beside it, so that the two builds exchange datasets.
#
#   scripts/windows.sh            (BUILD_DIR defaults to build-win32)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build="${BUILD_DIR:-$root/build-win32}"
jobs="${JOBS:-$(nproc)}"

need_install=0
for tool in i686-w64-mingw32-g++ i686-w64-mingw32-objdump wine wineserver wineboot; do
  command -v "$tool" >/dev/null 2>&1 || need_install=1
done
dpkg -s wine32:i386 >/dev/null 2>&1 || need_install=1
if [ "$need_install" -eq 1 ]; then
  echo "== installing MinGW-w64 and Wine"
  export DEBIAN_FRONTEND=noninteractive
  dpkg --add-architecture i386
  apt-get update
  apt-get install -y g++-mingw-w64-i686 binutils-mingw-w64-i686 \
    wine wine32:i386
fi

echo "== building korbase.dll and the Windows tests in $build"
cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORBASE_TESTS=OFF -DKORBASE_SANITIZE=OFF \
  -DKORBASE_WERROR=ON
cmake --build "$build" -j "$jobs" --target korbase korbase_win_test korbase_win_platform_test korbase_interop

echo "== building the Linux library in $build/linux for the dataset exchange"
cmake -S "$root" -B "$build/linux" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORBASE_WERROR=ON >/dev/null
cmake --build "$build/linux" -j "$jobs" --target korbase
cc -std=c11 -Wall -Wextra -Werror -O1 -I"$root/include" "$root/tests/win32/interop.c" \
  -o "$build/linux/korbase_interop" -L"$build/linux" -lkorbase -Wl,-rpath,"$build/linux"

"$root/tests/win32/run.sh" "$build" "$build/linux/korbase_interop"
