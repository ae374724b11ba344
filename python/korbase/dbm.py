"""A KORBASE dataset as a dbm database: a mapping of bytes to bytes.

    >>> import korbase.dbm
    >>> with korbase.dbm.open("cache", "c") as db:
    ...     db[b"greeting"] = b"hello"
    ...     db.get(b"greeting")
    b'hello'

Code written for the standard library's dbm modules works unchanged. The
database is a dataset of one String field, marked as made here by a note
named "korbase.dbm". Its keys keep every byte exactly (keys that differ only
in letter case or spacing are different keys here, unlike the dataset's own
keys): the bytes 0x00 to 0x20 and 0x7F, the capital letters and "%" are
stored as "%" and two small hexadecimal digits, every other byte as it is.
A stored key takes at most 252 bytes in that form, a value at most 65498
bytes.
"""

from __future__ import annotations

import os
import re
from types import TracebackType
from typing import Iterator, List, MutableMapping, Optional, Type, Union

from . import dataset as _dataset, errors as _errors
from .dataset import PathLike

__all__ = ["open", "error", "whichdb"]

DEFINITIONS = "$"
KEY_LENGTH = 252
MAX_VALUE = 65498

_KIND = b"korbase.dbm"
_PLAIN = frozenset(b for b in range(0x21, 0x7F) if not (0x41 <= b <= 0x5A) and b != 0x25) | frozenset(range(0x80, 0x100))
_ESCAPED = re.compile(rb"%([0-9a-f]{2})")


class error(OSError):
    """A failure of the database (a KORBASE return code in `code` when it
    came from the library)."""

    code: Optional[int] = None


def _encode_key(key: Union[bytes, str]) -> bytes:
    if isinstance(key, str):
        key = key.encode("utf-8")
    elif isinstance(key, (bytearray, memoryview)):
        key = bytes(key)
    elif not isinstance(key, bytes):
        raise TypeError(f"keys are bytes or str, not {type(key).__name__}")
    stored = b"".join(bytes((b,)) if b in _PLAIN else b"%%%02x" % b for b in key)
    if not stored:
        raise error("a key is not empty")
    if len(stored) > KEY_LENGTH:
        raise error(f"a key of {len(key)} bytes is too long ({len(stored)} bytes stored, at most {KEY_LENGTH})")
    return stored


def _decode_key(stored: bytes) -> bytes:
    return _ESCAPED.sub(lambda m: bytes((int(m.group(1), 16),)), stored)


def _value(value: Union[bytes, str]) -> bytes:
    if isinstance(value, str):
        return value.encode("utf-8")
    if isinstance(value, (bytes, bytearray, memoryview)):
        data = bytes(value)
        if len(data) > MAX_VALUE:
            raise error(f"a value of {len(data)} bytes (at most {MAX_VALUE})")
        return data
    raise TypeError(f"values are bytes or str, not {type(value).__name__}")


def _failure(failure: _errors.Error) -> error:
    wrapped = error(str(failure))
    wrapped.code = failure.code
    return wrapped


def _record(value: bytes) -> bytes:
    return len(value).to_bytes(2, "little") + value


class _Database(MutableMapping[bytes, bytes]):
    def __init__(self, ds: _dataset.Dataset, writable: bool) -> None:
        self._ds: Optional[_dataset.Dataset] = ds
        self._writable = writable

    def _open(self) -> _dataset.Dataset:
        if self._ds is None:
            raise error("the database is closed")
        return self._ds

    def _writer(self) -> _dataset.Dataset:
        ds = self._open()
        if not self._writable:
            raise error("the database is open for reading only")
        return ds

    def __getitem__(self, key: Union[bytes, str]) -> bytes:
        ds = self._open()
        try:
            packed = ds.get_packed(_encode_key(key))
        except _errors.NotFound:
            raise KeyError(key) from None
        except _errors.Error as failure:
            raise _failure(failure) from failure
        return packed[2:2 + int.from_bytes(packed[:2], "little")] if packed else b""

    def __setitem__(self, key: Union[bytes, str], value: Union[bytes, str]) -> None:
        ds = self._writer()
        try:
            ds[_encode_key(key)] = _record(_value(value))
        except _errors.Error as failure:
            raise _failure(failure) from failure

    def __delitem__(self, key: Union[bytes, str]) -> None:
        ds = self._writer()
        try:
            del ds[_encode_key(key)]
        except _errors.NotFound:
            raise KeyError(key) from None
        except _errors.Error as failure:
            raise _failure(failure) from failure

    def __contains__(self, key: object) -> bool:
        if not isinstance(key, (bytes, bytearray, memoryview, str)):
            return False
        try:
            return _encode_key(key) in self._open()
        except error:
            if self._ds is None:
                raise
            return False

    def keys(self) -> List[bytes]:  # type: ignore[override]
        """Every key, in the dataset's order of the stored keys."""
        try:
            return [_decode_key(k) for k in self._open().keys()]
        except _errors.Error as failure:
            raise _failure(failure) from failure

    def __iter__(self) -> Iterator[bytes]:
        return iter(self.keys())

    def __len__(self) -> int:
        return len(self._open())

    def sync(self) -> None:
        """Writes the buffered changes to the files."""
        ds = self._open()
        if self._writable:
            ds.flush()

    def close(self) -> None:
        """Writes back and closes; closing twice is allowed."""
        if self._ds is not None:
            ds, self._ds = self._ds, None
            try:
                ds.close()
            except _errors.Error as failure:
                raise _failure(failure) from failure

    def __enter__(self) -> "_Database":
        return self

    def __exit__(self, kind: Optional[Type[BaseException]], value: Optional[BaseException],
                 trace: Optional[TracebackType]) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass

    def __repr__(self) -> str:
        return f"<korbase.dbm database {self._ds.name!r}>" if self._ds else "<korbase.dbm database (closed)>"


def whichdb(file: PathLike) -> Optional[str]:
    """"korbase.dbm" when `file` names a database of this module, else None."""
    name = os.fsdecode(os.fspath(file))
    try:
        with _dataset.open(name, "shared-read", 0) as ds:
            return "korbase.dbm" if ds.definitions == DEFINITIONS and _KIND in ds.notes else None
    except (_errors.Error, OSError):
        return None


def open(file: PathLike, flag: str = "r", mode: int = 0o666) -> _Database:
    """Opens a database, as the standard library's dbm modules do.

    `flag` is "r" (read only, the default), "w" (read and write), "c"
    (read and write, created when missing) or "n" (always a new, empty
    database). `mode` gives the permissions of created files, less the
    umask. A database open for writing is open exclusively.
    """
    name = os.fsdecode(os.fspath(file))
    if not flag or flag[0] not in "rwcn" or any(c not in "fsu" for c in flag[1:]):
        raise ValueError(f"flag is 'r', 'w', 'c' or 'n', not {flag!r}")
    kind = flag[0]
    try:
        if kind == "n":
            try:
                _dataset.kill(name)
            except _errors.Error as failure:
                if failure.code != _errors.DOS_ERROR:
                    raise
        paths = _dataset.files(name)
        if kind in "cn" and not os.path.exists(paths["data"]):
            _dataset.create(name, DEFINITIONS, key_length=KEY_LENGTH)
            umask = os.umask(0)
            os.umask(umask)
            for path in paths.values():
                if os.path.exists(path):
                    os.chmod(path, mode & ~umask)
            with _dataset.open(name, "exclusive", 0) as ds:
                ds.notes[_KIND] = b"1"
        ds = _dataset.open(name, "r" if kind == "r" else "exclusive")
    except _errors.Error as failure:
        raise _failure(failure) from failure
    # Only a database made here stores its keys in this module's form.
    if ds.definitions != DEFINITIONS or _KIND not in ds.notes:
        ds.close()
        raise error(f"{name!r} is a dataset of other records ({ds.definitions!r}), not a dbm database")
    return _Database(ds, kind != "r")
