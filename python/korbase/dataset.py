"""Datasets: create, open, read and write records, notes and the dictionary."""

from __future__ import annotations

import ctypes
import os
import re
import threading
import time
from contextlib import contextmanager
from dataclasses import dataclass
from typing import (Any, Callable, Dict, Iterator, List, MutableMapping, Optional, Sequence,
                    Tuple, Union)

from . import _lib, errors, keys as keytext
from .records import MAX_PACKED_LENGTH, Layout, Record, key_bytes

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
Key = Union[bytes, str]

MODES = {"r": 0, "read": 0, "exclusive": 1, "shared-read": 2, "shared-update": 3}
MODE_NAMES = {0: "r", 1: "exclusive", 2: "shared-read", 3: "shared-update"}

# KorGet options
GET_FIND, GET_NEXT, GET_PREVIOUS, GET_CURRENT = 0x1, 0x2, 0x4, 0x8
MATCH_ANY, MATCH_EQUAL, MATCH_PREFIX = 0x10, 0x20, 0x40
MATCH_LESS, MATCH_GREATER_EQUAL = 0x100, 0x800
RETURN_KEYS, RETURN_PACKED = 0x2000, 0x4000
# KorPut options
PUT_STORE, PUT_ADD_ONLY, PUT_REPLACE_ONLY, PUT_PACKED = 0, 1, 2, 0x4000
# KorReadDict options
DICT_NEXT, DICT_NAMES_ONLY = 0x2, 0x2000
# How often a walk finds its place again after another process's change
# made a step fail with KOR_BUSY.
WALK_BUSY_RETRIES = 50


def _name(path: PathLike) -> bytes:
    return os.fsencode(os.fspath(path))


def _i16(value: int) -> ctypes.c_int16:
    return ctypes.c_int16(value)


def _ref(value: Any) -> Any:
    return ctypes.byref(value)


FILE_KINDS = {"data": "d", "map": "m", "first-key": "f", "lock": "l"}


def files(name: PathLike) -> Dict[str, str]:
    """The paths of a dataset's files by kind ("data", "map", "first-key",
    "lock"), named as the library names them: a name whose last dot starts
    an extension of up to three characters keeps its first two as the
    prefix ("CUST.DAT" gives CUST.DAd and so on), any other name gets ".krd"
    and its siblings appended."""
    text = os.fsdecode(_name(name))
    dot = text.rfind(".")
    length = len(text) - dot if dot >= 0 else 0
    if dot < 0 or length > 4:
        base, prefix = text, ".kr"
    else:
        base, prefix = text[:dot], text[dot:dot + length - 1] + ".kr"[length - 1:]
    return {kind: base + prefix + letter for kind, letter in FILE_KINDS.items()}


def create(name: PathLike, definitions: Union[str, bytes], key_length: int = 32,
           group_size: int = 0, groups: int = 1, first_key_file: bool = True) -> None:
    """Creates an empty dataset.

    `definitions` is the record layout (see `korbase.records`); `key_length`
    the longest primary key (1 to 255); `group_size` the bytes per group (0
    picks one from the volume, else 1024 to 32768); `groups` the group slots
    made at once; `first_key_file` whether searches keep a file of first keys.
    Raises AlreadyExists when the dataset exists.
    """
    defs = definitions.encode("latin-1") if isinstance(definitions, str) else bytes(definitions)
    with _lib.Strings() as s:
        code = _lib.lib().KorCreate(
            _ref(s.text(_name(name))), _ref(_i16(key_length)), _ref(_i16(_u16(group_size))),
            _ref(_i16(_u16(groups))), _ref(_i16(0 if first_key_file else 1)), _ref(s.text(defs)))
    errors.check(code, f"cannot create {os.fsdecode(_name(name))!r}")


def _u16(value: int) -> int:
    if not 0 <= value <= 0xFFFF:
        raise ValueError(f"{value} is out of range 0 to 65535")
    return value - 0x10000 if value > 0x7FFF else value


def kill(name: PathLike) -> None:
    """Deletes a dataset's files; AccessDenied while any process has it open."""
    with _lib.Strings() as s:
        code = _lib.lib().KorKill(_ref(s.text(_name(name))))
    errors.check(code, f"cannot delete {os.fsdecode(_name(name))!r}")


def rebuild(name: PathLike, drop_first_key_file: bool = False) -> None:
    """Writes the group table and the first-key file anew from the data file.

    The dataset must not be open anywhere (AccessDenied when it is). With
    `drop_first_key_file` the dataset works without a first-key file
    afterwards.
    """
    # The rebuild takes no lock and would rewrite files under another
    # program's feet: an exclusive open first tells whether anyone has them
    # open. A dataset too damaged to open is what a rebuild is for.
    try:
        Dataset(name, "exclusive", 0).close()
    except (errors.AccessDenied, errors.Busy) as failure:
        raise errors.error_for(failure.code, f"{os.fsdecode(_name(name))!r} is open elsewhere; "
                               "close it everywhere before rebuilding") from failure
    except errors.Error:
        pass
    with _lib.Strings() as s:
        code = _lib.lib().KorFix(_ref(s.text(_name(name))), _ref(_i16(1 if drop_first_key_file else 0)))
    errors.check(code, f"cannot rebuild {os.fsdecode(_name(name))!r}")


@dataclass(frozen=True)
class ReportItem:
    """One item of a validation report.

    `kind` is "seek-error" or "read-error" (a group slot that could not be
    read), "damaged" (a slot whose group fails the check; `status` says how),
    "end" (the end of the data file), "expected" or "found" (the summary;
    `count` holds the number).
    """

    text: str
    kind: str
    group: Optional[int] = None
    status: Optional[int] = None
    offset: Optional[int] = None
    count: Optional[int] = None

    @property
    def is_damage(self) -> bool:
        return self.kind in ("seek-error", "read-error", "damaged")


@dataclass(frozen=True)
class ValidationReport:
    """What `validate` found: the report's text and its items."""

    text: str
    items: List[ReportItem]
    groups_expected: Optional[int]
    groups_found: Optional[int]

    @property
    def damage(self) -> List[ReportItem]:
        return [item for item in self.items if item.is_damage]

    @property
    def ok(self) -> bool:
        return not self.damage


_ITEM_PATTERNS: List[Tuple[str, "re.Pattern[str]"]] = [
    ("seek-error", re.compile(r"Group (-?\d+) seek error$")),
    ("read-error", re.compile(r"Group (-?\d+) read error$")),
    ("end", re.compile(r"-EOF-$")),
    ("damaged", re.compile(r"\s*Pgroup =\s*(-?\d+)\s+Length =\s*(-?\d+), Offset =\s*(-?\d+)\s+Status = (-?\d+)$")),
    ("expected", re.compile(r"Groups Expected = (-?\d+)$")),
    ("found", re.compile(r"Groups Found\s+= (-?\d+)$")),
]


def _parse_item(text: str) -> ReportItem:
    for kind, pattern in _ITEM_PATTERNS:
        match = pattern.match(text)
        if not match:
            continue
        numbers = [int(n) for n in match.groups()]
        if kind in ("seek-error", "read-error"):
            return ReportItem(text, kind, group=numbers[0])
        if kind == "damaged":
            return ReportItem(text, kind, group=numbers[0], offset=numbers[2], status=numbers[3])
        if kind in ("expected", "found"):
            return ReportItem(text, kind, count=numbers[0])
        return ReportItem(text, kind)
    return ReportItem(text, "other")


def parse_report(text: str) -> ValidationReport:
    """The items of a validation report (each ends with a comma)."""
    # Items end with a comma; the damaged-group item holds one of its own.
    parts = re.findall(r"\s*Pgroup =[^,]*,[^,]*,|[^,]*,|[^,]+$", text)
    items = [_parse_item(part[:-1] if part.endswith(",") else part) for part in parts if part.strip(", ")]
    counts = {item.kind: item.count for item in items if item.count is not None}
    return ValidationReport(text, items, counts.get("expected"), counts.get("found"))


def validate(name: PathLike) -> ValidationReport:
    """Checks every group slot of a dataset that no process has open for writing."""
    with _lib.Strings() as s:
        report = s.out()
        code = _lib.lib().KorVal(_ref(s.text(_name(name))), _ref(report), _ref(_i16(0)))
        text = s.value(report)
    errors.check(code, f"cannot validate {os.fsdecode(_name(name))!r}")
    return parse_report(text.decode("latin-1"))


@dataclass(frozen=True)
class DatasetInfo:
    """A dataset's geometry and counts, as KorInfo reports them."""

    records: int
    groups: int
    spare_groups: int
    key_length: int
    group_size: int
    initial_groups: int
    create_options: int
    free_note_bytes: int
    definitions: str

    @property
    def has_first_key_file(self) -> bool:
        return not self.create_options & 1


def open(name: PathLike, mode: Union[str, int] = "r", cache: int = 16) -> "Dataset":
    """Opens a dataset and returns it; use it in a ``with`` block to close it.

    `mode` is "r" (read; others may only read), "exclusive" (read and write;
    nobody else may open it), "shared-read" (read; others may read and write)
    or "shared-update" (read and write; others may too). `cache` is the
    first-key cache in kilobytes (0 none, 2 to 64, 1 the largest).
    """
    return Dataset(name, mode, cache)


class _Step:
    """What one KorGet call gave."""

    __slots__ = ("code", "found", "primary", "packed")

    def __init__(self, code: int, found: bytes, primary: bytes, packed: Optional[bytes]) -> None:
        self.code = code
        self.found = found
        self.primary = primary
        self.packed = packed


class Dataset(MutableMapping[bytes, Record]):
    """An open dataset: a mapping of primary keys to records.

    ``ds[key]`` reads, ``ds[key] = record`` stores (replacing), ``del ds[key]``
    deletes; keys are bytes (str is taken as UTF-8) and are matched as the
    library matches them: spaces trimmed and squeezed, ASCII letter case
    ignored. Iteration and `items`, `keys`, `values` follow the order of any
    key. Closing writes everything back; the dataset closes at the end of a
    ``with`` block.
    """

    def __init__(self, name: PathLike, mode: Union[str, int] = "r", cache: int = 16) -> None:
        self._handle = ctypes.c_ssize_t(0)
        self.name = os.fsdecode(_name(name))
        if isinstance(mode, str):
            if mode not in MODES:
                raise ValueError(f"mode is one of {', '.join(MODE_NAMES.values())}, not {mode!r}")
            number = MODES[mode]
        else:
            number = int(mode)
        self.mode = MODE_NAMES.get(number, str(number))
        self._moves = 0
        # The library lets one thread at a time use a handle (another thread's
        # call meanwhile fails with KOR_BUSY): this lock makes the threads that
        # share this object take turns instead, and keeps a walk's steps
        # together. Threads with datasets of their own never wait for it.
        self._lock = threading.RLock()
        with _lib.Strings() as s:
            code = _lib.lib().KorOpen(_ref(s.text(_name(name))), _ref(_i16(_u16(cache) if cache >= 0 else cache)),
                                      _ref(_i16(number)), _ref(self._handle))
        errors.check(code, f"cannot open {self.name!r}")
        try:
            info = self.info()
            self.definitions = info.definitions
            self.key_length = info.key_length
            self.layout = Layout(info.definitions)
        except BaseException:
            self.close()
            raise

    @property
    def notes(self) -> "Notes":
        """The dataset's notes, a mutable mapping of names to bytes."""
        return Notes(self)

    @property
    def dictionary(self) -> "Dictionary":
        """The dataset's dictionary, a mutable mapping of names to bytes."""
        return Dictionary(self)

    # -- life -----------------------------------------------------------

    @property
    def closed(self) -> bool:
        return not self._handle.value

    def close(self) -> None:
        """Writes back and closes the dataset; closing twice is allowed."""
        if not self._handle.value:
            return
        with self._lock:
            code = _lib.lib().KorClose(_ref(self._handle))
        self._handle.value = 0
        errors.check(code, f"closing {self.name!r}")

    def __enter__(self) -> "Dataset":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            if getattr(self, "_handle", None) is not None and self._handle.value:
                self.close()
        except Exception:
            pass

    def __repr__(self) -> str:
        state = "closed" if self.closed else f"mode {self.mode!r}"
        return f"<korbase.Dataset {self.name!r} {state}>"

    def _call(self, function: Callable[..., int], *arguments: Any) -> int:
        if not self._handle.value:
            raise errors.Error(errors.BAD_DATASET_NUMBER, f"{self.name!r} is closed")
        self._moves += 1
        return function(_ref(self._handle), *arguments)

    # -- records --------------------------------------------------------

    def _get(self, index: int, options: int, value: bytes = b"") -> _Step:
        with self._lock, _lib.Strings() as s:
            found, primary, record = s.out(), s.out(), s.out()
            code = self._call(_lib.lib().KorGet, _ref(_i16(index)), _ref(_i16(options)), _ref(s.text(value)),
                              _ref(found), _ref(primary), _ref(record))
            packed: Optional[bytes] = None
            if code == errors.EMPTY_RECORD:  # a record of 0 bytes
                code, packed = errors.OK, b""
            elif code == errors.OK and options & RETURN_PACKED:
                packed = s.value(record)
            return _Step(code, s.value(found), s.value(primary), packed)

    def _record(self, step: _Step, packed: bool = False) -> Record:
        assert step.packed is not None
        return self.layout.decode(step.packed, key=step.primary, keep_packed=packed)

    def _find(self, key: Key) -> _Step:
        return self._get(0, GET_FIND | RETURN_PACKED, key_bytes(key))

    def get(self, key: Key, default: Any = None, packed: bool = False) -> Any:
        """The record stored under `key`, or `default`.

        With `packed` the record keeps its stored bytes in `Record.packed`.
        """
        step = self._find(key)
        if step.code in (errors.NOT_FOUND, errors.INVALID_KEY):  # none, or one that cannot be stored
            return default
        errors.check(step.code, f"reading {key!r}")
        return self._record(step, packed)

    def get_packed(self, key: Key) -> bytes:
        """The packed bytes of the record stored under `key` (NotFound if none)."""
        step = self._find(key)
        errors.check(step.code, f"reading {key!r}")
        assert step.packed is not None
        return step.packed

    def __getitem__(self, key: Key) -> Record:
        step = self._find(key)
        errors.check(step.code, f"reading {key!r}")
        return self._record(step)

    def __contains__(self, key: object) -> bool:
        if not isinstance(key, (bytes, bytearray, memoryview, str)):
            return False
        step = self._find(key)
        if step.code in (errors.NOT_FOUND, errors.INVALID_KEY):
            return False
        errors.check(step.code, f"looking up {key!r}")
        return True

    def _put(self, key: Key, record: Union[Record, Sequence[Any], bytes], options: int) -> int:
        if isinstance(record, (bytes, bytearray, memoryview)):
            packed = bytes(record)
            # The library stores longer bytes but could not read them back.
            if len(packed) > MAX_PACKED_LENGTH:
                raise errors.BadFormat(errors.BAD_FORMAT, f"a record of {len(packed)} bytes "
                                       f"(at most {MAX_PACKED_LENGTH})")
        else:
            packed = self.layout.encode(record)
        with self._lock, _lib.Strings() as s:
            return self._call(_lib.lib().KorPut, _ref(s.text(key_bytes(key))), _ref(s.text(packed)),
                              _ref(_i16(options | PUT_PACKED)))

    def __setitem__(self, key: Key, record: Union[Record, Sequence[Any], bytes]) -> None:
        """Stores a record (a sequence of values, or packed bytes), replacing one stored."""
        errors.check(self._put(key, record, PUT_STORE), f"storing {key!r}")

    store = __setitem__

    def add(self, key: Key, record: Union[Record, Sequence[Any], bytes]) -> None:
        """Stores a record only when none is stored under `key` (else RecordExists)."""
        code = self._put(key, record, PUT_ADD_ONLY)
        if code == errors.UPDATE_VIOLATION:
            raise errors.RecordExists(code, f"{key!r} is stored already")
        errors.check(code, f"adding {key!r}")

    def replace(self, key: Key, record: Union[Record, Sequence[Any], bytes]) -> None:
        """Replaces the record stored under `key` (RecordMissing when there is none)."""
        code = self._put(key, record, PUT_REPLACE_ONLY)
        if code == errors.UPDATE_VIOLATION:
            raise errors.RecordMissing(code, f"{key!r} is not stored")
        errors.check(code, f"replacing {key!r}")

    def __delitem__(self, key: Key) -> None:
        with self._lock, _lib.Strings() as s:
            code = self._call(_lib.lib().KorDelete, _ref(s.text(key_bytes(key))))
        errors.check(code, f"deleting {key!r}")

    def __len__(self) -> int:
        return self.info().records

    def __iter__(self) -> Iterator[bytes]:
        return self.keys()

    # -- walks ----------------------------------------------------------

    def keys(self, index: int = 0, start: Optional[Key] = None, stop: Optional[Key] = None,  # type: ignore[override]
             prefix: Optional[Key] = None, reverse: bool = False) -> Iterator[bytes]:
        """The keys of key `index` in its order (see `items`): primary keys for
        key 0, a secondary key's values (one per record) for the others."""
        for found, _primary, _packed in self._walk(index, start, stop, prefix, reverse, None, False):
            yield found

    def values(self, index: int = 0, start: Optional[Key] = None, stop: Optional[Key] = None,  # type: ignore[override]
               prefix: Optional[Key] = None, reverse: bool = False, packed: bool = False) -> Iterator[Record]:
        """The records in the order of key `index` (see `items`)."""
        for _found, primary, data in self._walk(index, start, stop, prefix, reverse, None, True):
            yield self.layout.decode(data, key=primary, keep_packed=packed)

    def items(self, index: int = 0, start: Optional[Key] = None, stop: Optional[Key] = None,  # type: ignore[override]
              prefix: Optional[Key] = None, reverse: bool = False,
              packed: bool = False) -> Iterator[Tuple[bytes, Record]]:
        """(key, record) pairs in the order of key `index`.

        Index 0 is the primary key; a secondary key is named by its field
        number, and yields its value and the record (whose `key` is the
        primary key), ordered by value, then by primary key; records with an
        empty value are not in it. `start` (included) and `stop` (left out)
        bound the keys, `prefix` keeps those that begin with it; keys compare
        as the library compares them. `reverse` walks from the top down.
        Other calls on the dataset may come between the steps: the walk
        carries on after the last entry it gave. With `packed` each record
        keeps its stored bytes in `Record.packed`.
        """
        for found, primary, data in self._walk(index, start, stop, prefix, reverse, None, True):
            yield found, self.layout.decode(data, key=primary, keep_packed=packed)

    def packed_items(self, index: int = 0, start: Optional[Key] = None, stop: Optional[Key] = None,
                     prefix: Optional[Key] = None, reverse: bool = False) -> Iterator[Tuple[bytes, bytes, bytes]]:
        """(key, primary key, packed record) triples in the order of key
        `index`, as `items` walks them, with the records left undecoded (for
        records that may not follow the definitions)."""
        return self._walk(index, start, stop, prefix, reverse, None, True)

    def find(self, value: Key, index: int = 2, packed: bool = False) -> Iterator[Record]:
        """Every record whose secondary key `index` (a field number) equals
        `value`, in the order of their primary keys."""
        for _found, primary, data in self._walk(index, None, None, None, False, key_bytes(value), True):
            yield self.layout.decode(data, key=primary, keep_packed=packed)

    def _walk(self, index: int, start: Optional[Key], stop: Optional[Key], prefix: Optional[Key],
              reverse: bool, equal: Optional[bytes], records: bool
              ) -> Iterator[Tuple[bytes, bytes, bytes]]:
        low = keytext.normalize(key_bytes(start)) if start is not None else None
        high = keytext.normalize(key_bytes(stop)) if stop is not None else None
        begins = keytext.normalize(key_bytes(prefix)) if prefix is not None else None
        same = keytext.normalize(equal) if equal is not None else None
        fold = keytext.fold
        # Bounds in sort form: keys k with lo <= k < hi, beginning with pre.
        lo = max([fold(b) for b in (low, begins, same) if b is not None], default=None)
        his = [fold(b) for b in (high,) if b is not None]
        if begins:
            end = keytext.prefix_end(begins)
            if end is not None:
                his.append(end)
        hi = min(his, default=None)
        pre = fold(begins) if begins else None
        eq = fold(same) if same is not None else None

        def inside(found: bytes) -> bool:
            f = fold(found)
            return ((lo is None or f >= lo) and (hi is None or f < hi)
                    and (pre is None or f.startswith(pre)) and (eq is None or f == eq))

        def past(found: bytes) -> bool:
            """Whether the walk has left the range for good."""
            f = fold(found)
            if reverse:
                return lo is not None and f < lo
            return (hi is not None and f >= hi) or (eq is not None and f != eq)

        form = RETURN_PACKED if records else RETURN_KEYS
        step_op = GET_PREVIOUS if reverse else GET_NEXT

        def place() -> Tuple[Optional[_Step], int, bytes]:
            """Puts the key's place where the first step finds the first entry:
            on the near bound, or at the key's edge when there is none or the
            library cannot search for it (too long for the key). Returns the
            first entry when the bound itself is one, and the match test."""
            target = hi if reverse else lo
            usable = target is not None and keytext.normalize(target) == target
            first: Optional[_Step] = None
            if usable:
                assert target is not None
                seek = self._get(index, GET_FIND | RETURN_PACKED, target)
                if seek.code == errors.INVALID_KEY:
                    usable = False
                elif seek.code not in (errors.OK, errors.NOT_FOUND):
                    errors.check(seek.code, "walking")
                elif seek.code == errors.OK and not reverse:
                    first = self._get(index, GET_CURRENT | form)
                    errors.check(first.code, "walking")
            if not usable:
                edge = _lib.lib().KorEOF if reverse else _lib.lib().KorBOF
                with self._lock:
                    errors.check(self._call(edge, _ref(_i16(index))), "walking")
            # The library's match test ends the walk at the range's far end
            # without reading the record beyond it. A walk from the key's edge
            # towards a near bound it could not search for meets entries
            # before the range first, which fail any test: this side filters.
            if not usable and target is not None:
                return first, MATCH_ANY, b""
            if same is not None:
                return first, MATCH_EQUAL, same
            if begins:
                return first, MATCH_PREFIX, begins
            if reverse and low is not None:
                return first, MATCH_GREATER_EQUAL, low
            if not reverse and high is not None:
                return first, MATCH_LESS, high
            return first, MATCH_ANY, b""

        form = RETURN_PACKED if records else RETURN_KEYS
        step_op = GET_PREVIOUS if reverse else GET_NEXT
        last: Optional[Tuple[bytes, bytes]] = None
        pending: Optional[_Step] = None
        placed = False
        match, match_value = MATCH_ANY, b""
        seen = busy = 0
        while True:
            # A step and the finding of its place again are one turn of the
            # dataset's lock: another thread sharing this object moves the
            # key's place only between steps, and the next step notices.
            with self._lock:
                try:
                    if not placed:
                        pending, match, match_value = place()
                        placed, seen = True, self._moves
                    if pending is not None:
                        step, pending = pending, None
                    else:
                        if last is not None and self._moves != seen:
                            self._resume(index, reverse, last)
                        step = self._get(index, step_op | match | form, match_value)
                        if step.code == errors.NOT_FOUND:
                            return
                        errors.check(step.code, "walking")
                except errors.Busy:
                    # In a shared mode another process changed the index under the
                    # step: find the place again, after the last entry given.
                    busy += 1
                    if busy > WALK_BUSY_RETRIES:
                        raise
                    time.sleep(0.001 * busy)
                    placed = last is not None
                    seen = -1
                    continue
                busy = 0
                seen = self._moves
            found = step.found if index else step.primary
            last = (found, step.primary)
            if inside(found):
                yield found, step.primary, step.packed if step.packed is not None else b""
            elif past(found):
                return

    def _resume(self, index: int, reverse: bool, last: Tuple[bytes, bytes]) -> None:
        """Puts key `index` back on the entry (found, primary) after other calls
        moved it, or where that entry was when it is gone."""
        found, primary = last
        seek = self._get(index, GET_FIND | RETURN_PACKED, found)
        if seek.code == errors.NOT_FOUND:
            return  # the place is the value alone: the next step goes on from it
        errors.check(seek.code, "walking")
        if index == 0:
            return
        # Entries with one value are ordered by primary key: go along them to
        # this walk's entry, or to the first one beyond it.
        want = keytext.fold(primary)
        step = seek
        while keytext.fold(step.primary) < want:
            step = self._get(index, GET_NEXT | MATCH_EQUAL | RETURN_KEYS, found)
            if step.code == errors.NOT_FOUND:
                break
            errors.check(step.code, "walking")
        on_entry = step.code == errors.OK and keytext.fold(step.primary) == want
        if not reverse and not on_entry:
            # The key stands on the entry to give next: step back before it.
            back = self._get(index, GET_PREVIOUS | RETURN_KEYS)
            if back.code not in (errors.OK, errors.NOT_FOUND):
                errors.check(back.code, "walking")

    # -- the dataset as a whole ----------------------------------------

    def info(self) -> DatasetInfo:
        """The dataset's geometry and counts."""
        raw = _lib.DatasetInfoStruct()
        with self._lock:
            code = self._call(_lib.lib().KorInfo, _ref(raw))
            definitions = _lib.take_string(raw.definitions)
        errors.check(code, "reading the dataset information")
        # The group counts are unsigned 16-bit numbers in the header.
        return DatasetInfo(raw.records, raw.groups & 0xFFFF, raw.spareGroups & 0xFFFF, raw.keyLength,
                           raw.groupSize, raw.initialGroups & 0xFFFF, raw.createOptions, raw.freeNoteBytes,
                           definitions.decode("latin-1"))

    def flush(self) -> None:
        """Writes an exclusively opened dataset's buffers to its files (a
        shared dataset's changes are written at once; a read-only one has
        none: AccessDenied)."""
        with self._lock:
            errors.check(self._call(_lib.lib().KorFlush), "flushing")

    def hash(self, key: Key) -> int:
        """The lock-file offset under which `key` is locked."""
        with self._lock, _lib.Strings() as s:
            return self._call(_lib.lib().KorHash, _ref(s.text(key_bytes(key)))) & 0xFFFFFFFF

    @contextmanager
    def lock(self, key: Key, timeout: float = 0.0) -> Iterator[None]:
        """Holds the key lock of `key` for the ``with`` block.

        Key locks are advisory: programs that share a dataset take them to
        keep out of each other's way. While another program (or another open
        of this dataset) holds the key, the lock is tried again every few
        milliseconds for up to `timeout` seconds, then AccessDenied is raised;
        AlreadyExists when this dataset holds it already.
        """
        data = key_bytes(key)
        deadline = time.monotonic() + timeout
        pause = 0.001
        while True:
            with self._lock, _lib.Strings() as s:
                code = self._call(_lib.lib().KorLock, _ref(s.text(data)))
            if code != errors.ACCESS_DENIED or time.monotonic() >= deadline:
                break
            time.sleep(pause)
            pause = min(pause * 2, 0.02)
        errors.check(code, f"locking {key!r}")
        try:
            yield
        finally:
            if self._handle.value:
                with self._lock, _lib.Strings() as s:
                    code = self._call(_lib.lib().KorUnlock, _ref(s.text(data)))
                errors.check(code, f"unlocking {key!r}")


def _text(value: Union[bytes, str], what: str) -> bytes:
    return key_bytes(value, what)


class _NamedTexts(MutableMapping[bytes, bytes]):
    """What the notes and the dictionary share: texts listed by their names,
    and a name that cannot be stored taken as absent."""

    def names(self) -> List[bytes]:
        raise NotImplementedError

    def __getitem__(self, name: Union[bytes, str]) -> bytes:
        raise NotImplementedError

    def __iter__(self) -> Iterator[bytes]:
        return iter(self.names())

    def __len__(self) -> int:
        return len(self.names())

    def __contains__(self, name: object) -> bool:
        if not isinstance(name, (bytes, str)):
            return False
        try:
            self[name]
        except (errors.NotFound, errors.BadParameter, errors.InvalidKey):
            return False
        return True


class Notes(_NamedTexts):
    """A dataset's notes: short named byte strings kept in its header.

    Names are trimmed and squeezed and matched without regard to letter case;
    a name and a text are at most 255 bytes, all notes together about a
    thousand (NoRoom when full). Names are listed comma-separated by the
    library, so names written here hold no comma.
    """

    def __init__(self, dataset: Dataset) -> None:
        self._ds = dataset

    def __getitem__(self, name: Key) -> bytes:
        with self._ds._lock, _lib.Strings() as s:
            text = s.out()
            code = self._ds._call(_lib.lib().KorReadNote, _ref(s.text(_text(name, "a note name"))), _ref(text))
            if code == errors.OK:
                return s.value(text)
        if code == errors.NOT_FOUND:
            raise errors.NotFound(code, f"no note {name!r}")
        raise errors.error_for(code, f"reading note {name!r}")

    def __setitem__(self, name: Key, text: Union[bytes, str]) -> None:
        data = _text(text, "a note")
        if not data:
            raise ValueError("a note's text is 1 to 255 bytes; delete a note with del")
        if b"," in _text(name, "a note name"):
            raise ValueError("a note name holds no comma: the library lists the names comma-separated")
        self._write(name, data)

    def __delitem__(self, name: Key) -> None:
        self._write(name, b"")

    def _write(self, name: Key, data: bytes) -> None:
        with self._ds._lock, _lib.Strings() as s:
            code = self._ds._call(_lib.lib().KorWriteNote, _ref(s.text(_text(name, "a note name"))),
                                  _ref(s.text(data)))
        errors.check(code, f"writing note {name!r}")

    def names(self) -> List[bytes]:
        with self._ds._lock, _lib.Strings() as s:
            text = s.out()
            code = self._ds._call(_lib.lib().KorReadNote, _ref(s.text(b"")), _ref(text))
            listed = s.value(text)
        if code == errors.NOT_FOUND:
            return []
        errors.check(code, "listing the notes")
        return listed.split(b",")

    def __repr__(self) -> str:
        return f"<notes of {self._ds.name!r}: {dict(self.items())!r}>"


class Dictionary(_NamedTexts):
    """A dataset's dictionary: named byte strings of any length up to 65500
    bytes, kept in name order. Names are used as given (not trimmed) and
    matched without regard to letter case."""

    def __init__(self, dataset: Dataset) -> None:
        self._ds = dataset

    def __getitem__(self, name: Key) -> bytes:
        with self._ds._lock, _lib.Strings() as s:
            text = s.out()
            code = self._ds._call(_lib.lib().KorReadDict, _ref(s.text(_text(name, "an entry name"))), _ref(text),
                                  _ref(_i16(0)))
            if code == errors.OK:
                return s.value(text)
        if code == errors.NOT_FOUND:
            raise errors.NotFound(code, f"no dictionary entry {name!r}")
        raise errors.error_for(code, f"reading dictionary entry {name!r}")

    def __setitem__(self, name: Key, text: Union[bytes, str]) -> None:
        with self._ds._lock, _lib.Strings() as s:
            code = self._ds._call(_lib.lib().KorWriteDict, _ref(s.text(_text(name, "an entry name"))),
                                  _ref(s.text(_text(text, "an entry"))))
        errors.check(code, f"writing dictionary entry {name!r}")

    def __delitem__(self, name: Key) -> None:
        data = _text(name, "an entry name")
        if not data:
            raise errors.NotFound(errors.NOT_FOUND, "no dictionary entry b''")
        with self._ds._lock, _lib.Strings() as s:
            code = self._ds._call(_lib.lib().KorDeleteDict, _ref(s.text(data)))
        errors.check(code, f"deleting dictionary entry {name!r}")

    def names(self) -> List[bytes]:
        """Every entry's name, in name order."""
        found: List[bytes] = []
        with self._ds._lock:
            errors.check(self._ds._call(_lib.lib().KorSetDictBof), "walking the dictionary")
            while True:
                with _lib.Strings() as s:
                    name, text = s.out(), s.out()
                    code = self._ds._call(_lib.lib().KorReadDict, _ref(name), _ref(text),
                                          _ref(_i16(DICT_NEXT | DICT_NAMES_ONLY)))
                    if code == errors.NOT_FOUND:
                        return found
                    errors.check(code, "walking the dictionary")
                    found.append(s.value(name))

    def __repr__(self) -> str:
        return f"<dictionary of {self._ds.name!r}: {len(self)} entries>"
