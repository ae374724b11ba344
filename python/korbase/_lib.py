"""Loading libkorbase.so and calling it through ctypes.

Every export takes its arguments by reference. A String is a counted byte
string made with KorStrAlloc and released with KorStrFree; an output String
variable is replaced by the library (it frees what the variable held and
stores a new string), so every variable handed to a call is released once,
after the call, whatever it holds then.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import threading
from typing import Iterable, List, Optional

c_i16 = ctypes.c_int16
c_i32 = ctypes.c_int32
c_handle = ctypes.c_ssize_t  # intptr_t
KorStr = ctypes.c_void_p

P_I16 = ctypes.POINTER(c_i16)
P_I32 = ctypes.POINTER(c_i32)
P_HANDLE = ctypes.POINTER(c_handle)
P_STR = ctypes.POINTER(KorStr)

LIBRARY_NAME = "libkorbase.so"


class DatasetInfoStruct(ctypes.Structure):
    """The record KorInfo fills (4-byte packing, the String at offset 24)."""

    _pack_ = 4
    _fields_ = [
        ("records", c_i32),
        ("groups", c_i16),
        ("spareGroups", c_i16),
        ("keyLength", c_i16),
        ("gap10", c_i16),
        ("groupSize", c_i32),
        ("initialGroups", c_i16),
        ("createOptions", c_i16),
        ("freeNoteBytes", c_i16),
        ("gap22", c_i16),
        ("definitions", KorStr),
    ]


assert DatasetInfoStruct.definitions.offset == 24

# name: (result type, argument types)
_SIGNATURES = {
    "KorCreate": (c_i16, [P_STR, P_I16, P_I16, P_I16, P_I16, P_STR]),
    "KorKill": (c_i16, [P_STR]),
    "KorOpen": (c_i16, [P_STR, P_I16, P_I16, P_HANDLE]),
    "KorClose": (c_i16, [P_HANDLE]),
    "KorGet": (c_i16, [P_HANDLE, P_I16, P_I16, P_STR, P_STR, P_STR, P_STR]),
    "KorPut": (c_i16, [P_HANDLE, P_STR, P_STR, P_I16]),
    "KorDelete": (c_i16, [P_HANDLE, P_STR]),
    "KorBOF": (c_i16, [P_HANDLE, P_I16]),
    "KorEOF": (c_i16, [P_HANDLE, P_I16]),
    "KorWriteNote": (c_i16, [P_HANDLE, P_STR, P_STR]),
    "KorReadNote": (c_i16, [P_HANDLE, P_STR, P_STR]),
    "KorWriteDict": (c_i16, [P_HANDLE, P_STR, P_STR]),
    "KorReadDict": (c_i16, [P_HANDLE, P_STR, P_STR, P_I16]),
    "KorDeleteDict": (c_i16, [P_HANDLE, P_STR]),
    "KorSetDictBof": (c_i16, [P_HANDLE]),
    "KorFlush": (c_i16, [P_HANDLE]),
    "KorInfo": (c_i16, [P_HANDLE, ctypes.POINTER(DatasetInfoStruct)]),
    "KorVal": (c_i16, [P_STR, P_STR, P_I16]),
    "KorFix": (c_i16, [P_STR, P_I16]),
    "KorLock": (c_i16, [P_HANDLE, P_STR]),
    "KorUnlock": (c_i16, [P_HANDLE, P_STR]),
    "KorHash": (c_i32, [P_HANDLE, P_STR]),
    "KorReturnCode": (KorStr, [P_I16]),
    "KorEncode": (c_i16, [ctypes.c_void_p, P_STR, P_STR]),
    "KorDecode": (c_i16, [P_STR, P_STR, ctypes.c_void_p]),
    "KorStrAlloc": (KorStr, [ctypes.c_char_p, ctypes.c_uint32]),
    "KorStrLen": (ctypes.c_uint32, [KorStr]),
    "KorStrFree": (None, [KorStr]),
}


def _candidates() -> List[str]:
    """Where the library is looked for, in order."""
    configured = os.environ.get("KORBASE_LIB")
    if configured:
        # A library named by the environment is the only one tried.
        if os.path.isdir(configured):
            configured = os.path.join(configured, LIBRARY_NAME)
        return [configured]
    found: List[str] = []
    here = os.path.dirname(os.path.abspath(__file__))
    for folder in (here, os.path.dirname(here)):
        path = os.path.join(folder, LIBRARY_NAME)
        if os.path.exists(path):
            found.append(path)
    # An installed library is found by its soname; a development tree's by
    # the plain name on the library path.
    system = ctypes.util.find_library("korbase")
    found.extend([system] if system else [LIBRARY_NAME, LIBRARY_NAME + ".1"])
    return found


def load(paths: Optional[Iterable[str]] = None) -> ctypes.CDLL:
    """Loads the first library of `paths` (or of the usual places) that loads."""
    tried = []
    for path in paths if paths is not None else _candidates():
        try:
            lib = ctypes.CDLL(path)
        except OSError as error:
            tried.append(f"{path}: {error}")
            continue
        for name, (result, arguments) in _SIGNATURES.items():
            function = getattr(lib, name)
            function.restype = result
            function.argtypes = arguments
        if hasattr(lib, "KorVersion"):  # the Linux library's own version
            lib.KorVersion.restype = ctypes.c_char_p
            lib.KorVersion.argtypes = []
        return lib
    raise ImportError(
        "libkorbase.so not found; set KORBASE_LIB to its path, put it beside the "
        "korbase package, or install it on the system's library path (tried "
        + "; ".join(tried) + ")"
    )


_lib: Optional[ctypes.CDLL] = None
_load_lock = threading.Lock()

def lib() -> ctypes.CDLL:
    global _lib
    if _lib is None:
        with _load_lock:
            if _lib is None:
                _lib = load()
    return _lib


class Strings:
    """The String variables of one call, each released exactly once on exit."""

    __slots__ = ("_owned", "_lib")

    def __init__(self) -> None:
        self._owned: List[KorStr] = []
        self._lib = lib()

    def __enter__(self) -> "Strings":
        return self

    def __exit__(self, *exc: object) -> None:
        free = self._lib.KorStrFree
        for variable in self._owned:
            if variable.value:
                free(variable.value)
                variable.value = None
        self._owned.clear()

    def text(self, data: bytes) -> KorStr:
        """An input String holding `data`."""
        pointer = self._lib.KorStrAlloc(data, len(data))
        if not pointer and data:
            raise MemoryError("KorStrAlloc failed")
        variable = KorStr(pointer)
        self._owned.append(variable)
        return variable

    def out(self) -> KorStr:
        """An empty output String variable."""
        variable = KorStr(None)
        self._owned.append(variable)
        return variable

    def value(self, variable: KorStr) -> bytes:
        """The bytes a String variable holds now."""
        pointer = variable.value
        if not pointer:
            return b""
        return ctypes.string_at(pointer, self._lib.KorStrLen(pointer))


def take_string(pointer: Optional[int]) -> bytes:
    """The bytes of a String returned by value, which is then released."""
    if not pointer:
        return b""
    library = lib()
    try:
        return ctypes.string_at(pointer, library.KorStrLen(pointer))
    finally:
        library.KorStrFree(pointer)


def return_code_name(code: int) -> str:
    pointer = lib().KorReturnCode(ctypes.byref(c_i16(code)))
    return take_string(pointer).decode("ascii", "replace")


def library_version() -> Optional[str]:
    """The loaded library's version ("major.minor.patch"), None when it has none."""
    library = lib()
    if not hasattr(library, "KorVersion"):
        return None
    version: Optional[bytes] = library.KorVersion()
    return version.decode("ascii") if version else None
