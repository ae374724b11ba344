#!/usr/bin/env bash
# Uses KORBASE as a program outside the tree would, from a build folder
# (default build/, made by `make`):
#   1. `cmake --install --strip` into a temporary prefix; the library's
#      SONAME, links and version, the stripped tool, the manual page;
#   2. three programs built outside the tree: through find_package (and a
#      refused request for another major version), through pkg-config and
#      a plain compiler, and through add_subdirectory of the source tree
#      (and FetchContent of it configured);
#   3. the Debian package: built, listed and checked, extracted, and its
#      tool run with --version;
#   4. the manual page rendered by `man -l` without warnings, naming every
#      command of `korbase --help`, and its examples run.
#
#   scripts/check_packaging.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
jobs=${JOBS:-$(nproc)}
work=$(mktemp -d "${TMPDIR:-/tmp}/korbase-packaging.XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() {
  echo "check_packaging: FAILED: $*" >&2
  exit 1
}
ok() { echo "  ok: $*"; }

need=()
command -v pkg-config >/dev/null || need+=(pkg-config)
command -v readelf >/dev/null || need+=(binutils)
command -v man >/dev/null || need+=(man-db)
command -v dpkg-shlibdeps >/dev/null || need+=(dpkg-dev)
command -v file >/dev/null || need+=(file)
if [ ${#need[@]} -ne 0 ]; then
  apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y "${need[@]}"
fi

version=$(sed -n 's/^#define KORBASE_VERSION_STRING "\(.*\)"$/\1/p' "$root/include/korbase.h")
major=${version%%.*}
[ -n "$version" ] || fail "no KORBASE_VERSION_STRING in include/korbase.h"
echo "== korbase $version"

# ---- 1. cmake --install --strip ---------------------------------------------
prefix="$work/prefix"
echo "== cmake --install $build --prefix $prefix --strip"
cmake --install "$build" --prefix "$prefix" --strip >"$work/install.log"
lib=$(find "$prefix" -name "libkorbase.so.$version" -type f)
[ -n "$lib" ] || fail "no libkorbase.so.$version under $prefix"
libdir=$(dirname "$lib")
soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "libkorbase.so.$major" ] || fail "SONAME is '$soname', not libkorbase.so.$major"
ok "readelf -d: SONAME $soname"
[ "$(readlink "$libdir/libkorbase.so.$major")" = "libkorbase.so.$version" ] ||
  fail "libkorbase.so.$major does not link to libkorbase.so.$version"
[ "$(readlink "$libdir/libkorbase.so")" = "libkorbase.so.$major" ] ||
  fail "libkorbase.so does not link to libkorbase.so.$major"
ok "libkorbase.so -> libkorbase.so.$major -> libkorbase.so.$version"
for f in bin/korbase include/korbase.h share/man/man1/korbase.1.gz share/doc/korbase/README.md; do
  [ -f "$prefix/$f" ] || fail "$f was not installed"
done
for f in "$prefix/bin/korbase" "$lib"; do
  if readelf -S "$f" | grep -q '\.debug_'; then fail "$f keeps its debug information"; fi
done
ok "installed and stripped: tool $(stat -c %s "$prefix/bin/korbase") bytes, library $(stat -c %s "$lib") bytes"
if [ "$("$prefix/bin/korbase" --version | head -1)" != "korbase $version" ]; then
  fail "the installed tool's --version: $("$prefix/bin/korbase" --version)"
fi
ok "installed tool: $("$prefix/bin/korbase" -V | tr '\n' ' ')"

# ---- 2. three programs outside the tree --------------------------------------
echo "== find_package(korbase 1.0 REQUIRED)"
consumer="$root/tests/packaging"
cmake -S "$consumer/find_package" -B "$work/fp" -DCMAKE_PREFIX_PATH="$prefix" >"$work/fp.log" ||
  { cat "$work/fp.log"; fail "find_package(korbase 1.0) did not configure"; }
cmake --build "$work/fp" >>"$work/fp.log" || { cat "$work/fp.log"; fail "the find_package program did not build"; }
(cd "$work" && "$work/fp/consumer" FP) || fail "the find_package program failed"
for other in $((major + 1)).0 $((major - 1)).9; do
  if cmake -S "$consumer/find_package" -B "$work/fp-$other" -DCMAKE_PREFIX_PATH="$prefix" \
       -DKOR_WANT="$other" >"$work/fp-$other.log" 2>&1; then
    fail "find_package(korbase $other) accepted version $version"
  fi
  grep -q "korbaseConfig.cmake, version: $version" "$work/fp-$other.log" ||
    { cat "$work/fp-$other.log"; fail "find_package(korbase $other) failed for another reason"; }
done
ok "find_package(korbase $((major + 1)).0) and ($((major - 1)).9) refuse version $version"

echo "== pkg-config --cflags --libs korbase, and cc"
export PKG_CONFIG_PATH="$libdir/pkgconfig"
[ "$(pkg-config --modversion korbase)" = "$version" ] || fail "pkg-config --modversion: $(pkg-config --modversion korbase)"
[ "$(pkg-config --variable=prefix korbase)" = "$prefix" ] ||
  fail "korbase.pc names the prefix $(pkg-config --variable=prefix korbase), not $prefix"
# shellcheck disable=SC2046
cc -std=c11 -Wall -Wextra -Werror "$consumer/consumer.c" $(pkg-config --cflags --libs korbase) \
  -o "$work/pc-consumer" || fail "the pkg-config program did not build"
(cd "$work" && LD_LIBRARY_PATH="$libdir" "$work/pc-consumer" PC) || fail "the pkg-config program failed"
unset PKG_CONFIG_PATH

echo "== add_subdirectory of the source tree"
cmake -S "$consumer/subdirectory" -B "$work/sub" -DKORBASE_SOURCE="$root" >"$work/sub.log" ||
  { cat "$work/sub.log"; fail "the add_subdirectory program did not configure"; }
cmake --build "$work/sub" -j "$jobs" >>"$work/sub.log" ||
  { tail -30 "$work/sub.log"; fail "the add_subdirectory program did not build"; }
(cd "$work" && "$work/sub/consumer" SUB) || fail "the add_subdirectory program failed"
# FetchContent goes the same way; configuring shows the same targets.
cmake -S "$consumer/subdirectory" -B "$work/fetch" -DKORBASE_SOURCE="$root" -DKOR_FETCHCONTENT=ON \
  >"$work/fetch.log" || { cat "$work/fetch.log"; fail "the FetchContent program did not configure"; }
ok "add_subdirectory builds only the library, as korbase::korbase; FetchContent configures the same"

# ---- 3. the Debian package ----------------------------------------------------
echo "== the Debian package"
cmake --build "$build" --target package >"$work/package.log" ||
  { tail -30 "$work/package.log"; fail "the package did not build"; }
deb=$(ls "$build"/korbase_"$version"_*.deb)
echo "  $deb"
dpkg-deb -c "$deb" | awk '{ print "    " $1, $3, $6, $7, $8 }'
listing=$(dpkg-deb -c "$deb" | awk '{ print $6 }')
for f in ./usr/bin/korbase ./usr/include/korbase.h ./usr/lib/libkorbase.so.$version \
         ./usr/lib/libkorbase.so.$major ./usr/lib/libkorbase.so ./usr/lib/cmake/korbase/korbaseConfig.cmake \
         ./usr/lib/cmake/korbase/korbaseConfigVersion.cmake ./usr/lib/cmake/korbase/korbaseTargets.cmake \
         ./usr/lib/pkgconfig/korbase.pc ./usr/share/man/man1/korbase.1.gz ./usr/share/doc/korbase/README.md; do
  grep -qx "$f" <<<"$listing" || fail "the package lacks $f"
done
ok "dpkg-deb -c: library and links, header, CMake and pkg-config files, tool, manual page, README"
[ "$(dpkg-deb -f "$deb" Package)" = korbase ] || fail "package name $(dpkg-deb -f "$deb" Package)"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version $(dpkg-deb -f "$deb" Version)"
depends=$(dpkg-deb -f "$deb" Depends)
for d in libc6 libstdc++6; do
  grep -q "$d (>=" <<<"$depends" || fail "Depends ($depends) lacks $d"
done
ok "Depends: $depends"
extracted="$work/deb"
dpkg-deb -x "$deb" "$extracted"
grep -qx "prefix=/usr" "$extracted/usr/lib/pkgconfig/korbase.pc" || fail "the package's korbase.pc: $(cat "$extracted/usr/lib/pkgconfig/korbase.pc")"
for f in "$extracted/usr/bin/korbase" "$extracted/usr/lib/libkorbase.so.$version"; do
  if readelf -S "$f" | grep -q '\.debug_'; then fail "$f keeps its debug information"; fi
done
ldd "$extracted/usr/bin/korbase" | grep -q "$extracted/usr/bin/../lib/libkorbase.so.$major" ||
  fail "the extracted tool does not load the extracted library: $(ldd "$extracted/usr/bin/korbase")"
said=$("$extracted/usr/bin/korbase" --version)
[ "$said" = "korbase $version"$'\n'"library $version" ] || fail "the extracted tool's --version said: $said"
ok "dpkg-deb -x; usr/bin/korbase --version: $(tr '\n' ' ' <<<"$said")"

# ---- 4. the manual page ---------------------------------------------------------
echo "== man -l korbase.1.gz"
page="$extracted/usr/share/man/man1/korbase.1.gz"
MANWIDTH=200 man --warnings -l "$page" >"$work/man.txt" 2>"$work/man.err" || fail "man -l failed: $(cat "$work/man.err")"
[ ! -s "$work/man.err" ] || fail "man -l warned: $(cat "$work/man.err")"
zcat "$page" | groff -man -ww -z 2>"$work/groff.err" || true
[ ! -s "$work/groff.err" ] || fail "groff warned: $(cat "$work/groff.err")"
commands=$("$extracted/usr/bin/korbase" --help | sed -n '/^Subcommands:/,/^$/s/^  \([a-z][a-z-]*\) .*/\1/p')
[ -n "$commands" ] || fail "korbase --help lists no commands"
for section in NAME SYNOPSIS DESCRIPTION OPTIONS COMMANDS "EXIT STATUS" ENVIRONMENT FILES EXAMPLES; do
  grep -qx "$section" "$work/man.txt" || fail "the page has no $section section"
done
for c in $commands; do
  grep -qx "   korbase $c" "$work/man.txt" || fail "the page has no section for 'korbase $c'"
done
for word in KORBASE_INI KORBASE_TRACE --version; do
  grep -q -- "$word" "$work/man.txt" || fail "the page does not mention $word"
done
ok "no warnings; every command ($(echo $commands)), exit status, environment, files, examples"
# The examples, run as they are printed, with the packaged tool.
examples=$(sed -n '/^EXAMPLES$/,/^[A-Z]/s/^ *\(korbase .*\)$/\1/p' "$work/man.txt")
[ -n "$examples" ] || fail "the page's examples name no command"
mkdir "$work/examples"
(cd "$work/examples" && PATH="$extracted/usr/bin:$PATH" sh -e -x -c "$examples") >"$work/examples.log" 2>&1 ||
  { cat "$work/examples.log"; fail "an example of the page failed"; }
ok "the page's $(wc -l <<<"$examples") example commands ran"

echo "packaging checks passed"
