"""Key texts compared as the library compares them.

Keys are normalised (spaces trimmed at both ends, runs of spaces made one)
and compared byte by byte as unsigned values with the 26 ASCII capitals
folded to small letters; nothing else is folded.
"""

from __future__ import annotations

import re
from typing import Optional

_SPACES = re.compile(rb" {2,}")
_FOLD = bytes.maketrans(b"ABCDEFGHIJKLMNOPQRSTUVWXYZ", b"abcdefghijklmnopqrstuvwxyz")


def normalize(key: bytes) -> bytes:
    """The key as the library stores and searches it (cut at a zero byte)."""
    key = key.split(b"\0", 1)[0]
    return _SPACES.sub(b" ", key.strip(b" "))


def fold(key: bytes) -> bytes:
    """The sort form of a normalised key: bytes order of it is the library's order."""
    return key.translate(_FOLD)


def sort_key(key: bytes) -> bytes:
    return fold(normalize(key))


def prefix_end(prefix: bytes) -> Optional[bytes]:
    """The least key above every key that begins with `prefix` (None: there is none).

    Works on the folded form, in which the capitals never occur, so the byte
    after 0x40 is 0x5B.
    """
    folded = bytearray(fold(prefix))
    while folded:
        last = folded[-1]
        if last < 0xFF:
            last += 1
            if 0x41 <= last <= 0x5A:
                last = 0x5B
            folded[-1] = last
            return bytes(folded)
        folded.pop()
    return None
