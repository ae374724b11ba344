#!/bin/sh
# Lists the export table of korbase.dll (objdump -p) and checks it: the 29
# functions under their plain names at exactly their ordinals, and nothing
# at any other ordinal.
#   check_exports.sh path/to/korbase.dll [objdump]
set -eu
dll="$1"
objdump="${2:-i686-w64-mingw32-objdump}"
expected="1 KorCreate
2 KorKill
3 KorOpen
4 KorClose
5 KorGet
6 KorPut
7 KorDelete
8 KorBOF
9 KorEOF
10 KorWriteNote
11 KorReadNote
12 KorFlush
13 KorInfo
14 KorReturnCode
15 KorEncode
16 KorDecode
18 KorLock
19 KorUnlock
20 KorHash
24 KorFix
25 KorVal
39 KorFetchField
40 KorStoreField
41 KorMovePtr
42 KorCancel
43 KorWriteDict
44 KorReadDict
45 KorDeleteDict
46 KorSetDictBof"

dump=$("$objdump" -p "$dll")
# The ordinals that have an address: "[   0] +base[   1] 12432 Export RVA".
ordinals=$(printf '%s\n' "$dump" | sed -n 's/^[[:space:]]*\[ *[0-9]*\] +base\[ *\([0-9]*\)\].*/\1/p' | sort -n)
base=$(printf '%s\n' "$dump" | sed -n 's/.*Ordinal Base \([0-9]*\).*/\1/p' | head -n 1)
# The names: "[   0] KorCreate", numbered from the ordinal base by some
# versions of objdump and by the ordinal itself by others.
names=$(printf '%s\n' "$dump" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/s/^[[:space:]]*\[ *\([0-9]*\)\] \([A-Za-z_@0-9]*\)$/\1 \2/p')
listing=$(printf '%s\n' "$names" | awk -v base="${base:-1}" '{ print $1 + base, $2 }' | sort -n)
used=$(printf '%s\n' "$listing" | awk '{ print $1 }' | sort -n)
if [ "$used" != "$ordinals" ]; then
  listing=$(printf '%s\n' "$names" | sort -n)
fi

echo "Exports of $dll (ordinal name):"
printf '%s\n' "$listing" | sed 's/^/  /'
status=0
if [ "$listing" != "$expected" ]; then
  echo "the named exports differ from the export table:"
  printf '%s\n' "$expected" > "${TMPDIR:-/tmp}/kor_exports_want.$$"
  printf '%s\n' "$listing" | diff "${TMPDIR:-/tmp}/kor_exports_want.$$" - || true
  rm -f "${TMPDIR:-/tmp}/kor_exports_want.$$"
  status=1
fi
want_ordinals=$(printf '%s\n' "$expected" | awk '{ print $1 }')
if [ "$ordinals" != "$want_ordinals" ]; then
  echo "addresses at other ordinals than the 29:"
  printf '%s\n' "$ordinals" | tr '\n' ' '
  echo
  status=1
fi
[ "$status" -eq 0 ] && echo "29 exports, each at its ordinal, no other ordinal used"
exit "$status"
