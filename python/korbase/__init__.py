"""KORBASE datasets from Python.

    >>> import korbase
    >>> korbase.create("customers", "$,X20$,%,@", key_length=8)
    >>> with korbase.open("customers", "shared-update") as ds:
    ...     ds["C001"] = ["Ada Lovelace", "London", 3, Decimal("120.50")]
    ...     ds["c001"]
    Record(key=b'C001', [b'Ada Lovelace', b'London', 3, Decimal('120.5000')])

The package calls libkorbase.so through ctypes. It looks for the library
at the path (or in the folder) named by the environment variable
KORBASE_LIB, then beside the package, then on the system's library path.
"""

from __future__ import annotations

from typing import Optional

from . import _lib
from .dataset import (Dataset, DatasetInfo, Dictionary, Notes, ReportItem, ValidationReport, create,
                      files, kill, open, rebuild, validate)
from .errors import (AccessDenied, AlreadyExists, BadFile, BadFormat, BadParameter, Busy, Error,
                     Interrupted, InvalidKey, NoRoom, NotFound, RecordExists, RecordMissing,
                     UpdateViolation)
from .records import FieldGroup, Layout, Record

# The library's version this package is made for (KorVersion tells the
# loaded library's own).
__version__ = "1.0.0"


def library_version() -> Optional[str]:
    """The version of the loaded libkorbase.so, None when it reports none."""
    return _lib.library_version()


__all__ = [
    "AccessDenied", "AlreadyExists", "BadFile", "BadFormat", "BadParameter", "Busy", "Dataset",
    "DatasetInfo", "Dictionary", "Error", "FieldGroup", "Interrupted", "InvalidKey", "Layout",
    "NoRoom", "NotFound", "Notes", "Record", "RecordExists", "RecordMissing", "ReportItem",
    "UpdateViolation", "ValidationReport", "create", "files", "kill", "library_version", "open", "rebuild",
    "validate",
]
