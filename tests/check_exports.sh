#!/bin/sh
# Compares the functions the shared library exports with the public list:
# the 29 of the Windows DLL and the Linux-only strings, message and
# version functions.
set -eu
lib="$1"
expected="KorBOF KorCancel KorClose KorCreate KorDecode KorDelete KorDeleteDict KorEOF
KorEncode KorFetchField KorFix KorFlush KorGet KorHash KorHoldMapLock KorInfo KorKill KorLock KorMovePtr
KorOpen KorPostMessage KorPut KorReadDict KorReadNote KorReturnCode KorSetDictBof
KorStoreField KorStrAlloc KorStrFree KorStrLen KorUnlock KorVal KorVersion KorWriteDict
KorWriteNote"
want=$(printf '%s\n' $expected | sort)
have=$(nm -D --defined-only "$lib" | awk '$2 == "T" { print $3 }' | sort)
if [ "$want" != "$have" ]; then
  echo "exported functions differ from the public list:"
  printf '%s\n' "$want" > /tmp/kor_want.$$
  printf '%s\n' "$have" | diff /tmp/kor_want.$$ - || true
  rm -f /tmp/kor_want.$$
  exit 1
fi
echo "35 exported functions, as listed"
