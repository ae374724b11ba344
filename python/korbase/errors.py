"""Exceptions raised for the library's return codes."""

from __future__ import annotations

from typing import Dict, Optional, Type

from . import _lib

OK = 0
NOT_FOUND = 1
UPDATE_VIOLATION = 2
ACCESS_DENIED = 3
BAD_DATASET_NUMBER = 4
BAD_FORMAT = 5
INVALID_KEY = 6
BAD_PARAMETER_VALUE = 7
BAD_FILE = 8
ALREADY_EXISTS = 9
NO_ROOM = 10
DISK_FULL = 11
OUT_OF_MEMORY = 12
DOS_ERROR = 13
DISK_ERROR = 14
INVALID_SECONDARY_KEY = 16
BUSY = 19
INTERUPTED = 22
# Detailed statuses of the record codec that the library also reports.
RECORD_OVERRUN = 501
FIELD_TRUNCATED = 502
LENGTH_MISSING = 503
STRING_OVERRUN = 504
EMPTY_RECORD = 765


class Error(Exception):
    """A return code of the library other than KOR_OK.

    `code` is the number and `name` the library's name for it
    ("KOR_NOT_FOUND", or "KOR_OTHER_ERROR (n)" for detailed statuses).
    """

    code: int
    name: str

    def __init__(self, code: int, message: Optional[str] = None) -> None:
        self.code = code
        self.name = _lib.return_code_name(code)
        self.message = message
        super().__init__(code, message)

    def __str__(self) -> str:
        if self.message:
            return f"{self.message}: {self.name}"
        return self.name


class NotFound(Error, KeyError):
    """KOR_NOT_FOUND (1): no such record, note, entry or key; also a KeyError."""


class UpdateViolation(Error):
    """KOR_UPDATE_VIOLATION (2): an add of a stored key or a replace of a missing one."""


class AccessDenied(Error):
    """KOR_ACCESS_DENIED (3): refused by the open mode, another process or a lock."""


class BadFormat(Error):
    """KOR_BAD_FORMAT (5): key definitions or a record that break the grammar."""


class InvalidKey(Error):
    """KOR_INVALID_KEY (6) and KOR_INVALID_SECONDARY_KEY (16)."""


class BadParameter(Error):
    """KOR_BAD_PARAMETER_VALUE (7)."""


class BadFile(Error):
    """KOR_BAD_FILE (8): the dataset's files are not a dataset or are damaged."""


class AlreadyExists(Error):
    """KOR_ALREADY_EXISTS (9): the dataset exists, or the key lock is held already."""


class NoRoom(Error):
    """KOR_NO_ROOM (10): no room left for a note or a key lock."""


class Busy(Error):
    """KOR_BUSY (19): the map lock could not be taken, or a long operation runs."""


class Interrupted(Error):
    """KOR_INTERUPTED (22)."""


class RecordExists(UpdateViolation, AlreadyExists):
    """`Dataset.add` of a key that is stored already (code 2)."""


class RecordMissing(UpdateViolation, NotFound):
    """`Dataset.replace` of a key that is not stored (code 2); also a KeyError."""


_BY_CODE: Dict[int, Type[Error]] = {
    NOT_FOUND: NotFound,
    UPDATE_VIOLATION: UpdateViolation,
    ACCESS_DENIED: AccessDenied,
    BAD_FORMAT: BadFormat,
    INVALID_KEY: InvalidKey,
    INVALID_SECONDARY_KEY: InvalidKey,
    BAD_PARAMETER_VALUE: BadParameter,
    BAD_FILE: BadFile,
    ALREADY_EXISTS: AlreadyExists,
    NO_ROOM: NoRoom,
    BUSY: Busy,
    INTERUPTED: Interrupted,
}


def error_for(code: int, message: Optional[str] = None) -> Error:
    """The exception of the most specific class for a return code."""
    return _BY_CODE.get(code, Error)(code, message)


def check(code: int, message: Optional[str] = None) -> None:
    """Raises the exception for a nonzero return code."""
    if code != OK:
        raise error_for(code, message)
