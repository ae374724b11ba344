#!/usr/bin/env bash
# Runs the Windows tests under Wine, in a Wine prefix of their own that is
# removed afterwards, with no display (Wine's null display driver still
# makes real windows and message queues):
#   1. the export table of korbase.dll (objdump -p);
#   2. korbase_win_platform_test.exe, the Windows platform layer on its own,
#      and korbase_win_test.exe, which loads the DLL and calls every export
#      by ordinal;
#   3. datasets exchanged with the Linux build: each build reads what the
#      other wrote, and both write byte for byte the same files.
#
#   run.sh WIN_BUILD_DIR [LINUX_INTEROP_PROGRAM]
# Without the Linux program step 3 is skipped.
set -uo pipefail
build=$(cd "$1" && pwd)
native_interop="${2:-}"
here=$(cd "$(dirname "$0")" && pwd)
objdump="${OBJDUMP:-i686-w64-mingw32-objdump}"

passed=0
failed=0
step() {  # step NAME STATUS
  if [ "$2" -eq 0 ]; then
    passed=$((passed + 1))
    echo "== $1: passed"
  else
    failed=$((failed + 1))
    echo "== $1: FAILED"
  fi
}

work=$(mktemp -d "${TMPDIR:-/tmp}/korbase-wine.XXXXXX")
export WINEPREFIX="$work/prefix"
export WINEDEBUG=-all
# No installers for the .NET and HTML runtimes: nothing here needs them.
export WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "== objdump -p $build/korbase.dll (export table)"
"$objdump" -p "$build/korbase.dll" | sed -n '/^Export Address Table --/,/^$/p;/^\[Ordinal\/Name Pointer\] Table/,/^$/p'
"$here/check_exports.sh" "$build/korbase.dll" "$objdump"
step "exports" $?

echo "== preparing a Wine prefix in $WINEPREFIX"
wineboot -i >/dev/null 2>&1
wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
wineserver -w

echo "== korbase_win_platform_test.exe"
(cd "$build" && timeout 300 wine ./korbase_win_platform_test.exe) 2>&1 | tr -d '\r' | tee "$work/platform_test.log"
status=${PIPESTATUS[0]}
grep -q '^[0-9]* passed, 0 failed$' "$work/platform_test.log" || status=1
step "windows platform layer" "$status"

echo "== korbase_win_test.exe"
(cd "$build" && timeout 900 wine ./korbase_win_test.exe) 2>&1 | tr -d '\r' | tee "$work/win_test.log"
status=${PIPESTATUS[0]}
grep -q '^[0-9]* passed, 0 failed$' "$work/win_test.log" || status=1
step "windows tests" "$status"

# A Linux path as Wine sees it: drive Z: is the root folder.
winpath() { printf 'Z:%s' "$(printf '%s' "$1" | tr '/' '\\')"; }

if [ -n "$native_interop" ]; then
  mkdir -p "$work/by-windows" "$work/by-linux"
  wine "$build/korbase_interop.exe" write "$(winpath "$work/by-windows")" 2>&1 | tr -d '\r'
  win_write=${PIPESTATUS[0]}
  "$native_interop" write "$work/by-linux"
  linux_write=$?
  step "dataset written by each build" $((win_write | linux_write))

  # Every listing of the same dataset is the same text, whichever build reads it.
  wine "$build/korbase_interop.exe" read "$(winpath "$work/by-linux")" 2>&1 | tr -d '\r' > "$work/linux-read-by-windows.txt"
  a=${PIPESTATUS[0]}
  "$native_interop" read "$work/by-linux" > "$work/linux-read-by-linux.txt"
  b=$?
  cmp -s "$work/linux-read-by-windows.txt" "$work/linux-read-by-linux.txt"
  c=$?
  head -c 400 "$work/linux-read-by-windows.txt"; echo " ..."
  step "Linux-written dataset read by the Windows build" $((a | b | c))

  "$native_interop" read "$work/by-windows" > "$work/windows-read-by-linux.txt"
  a=$?
  wine "$build/korbase_interop.exe" read "$(winpath "$work/by-windows")" 2>&1 | tr -d '\r' > "$work/windows-read-by-windows.txt"
  b=${PIPESTATUS[0]}
  cmp -s "$work/windows-read-by-linux.txt" "$work/windows-read-by-windows.txt"
  c=$?
  step "Windows-written dataset read by the Linux build" $((a | b | c))

  same=0
  for file in INTEROP.DAd INTEROP.DAm INTEROP.DAf INTEROP.DAl; do
    if cmp "$work/by-windows/$file" "$work/by-linux/$file"; then
      echo "   $file: $(stat -c %s "$work/by-windows/$file") bytes, the same from both builds"
    else
      same=1
    fi
  done
  step "files byte for byte the same" "$same"
fi

echo "windows: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
