"""Records as Python values, laid out by a dataset's key definitions.

A stored record is a packed record: the fields in definition order, numbers
as their little-endian bytes, strings as a 16-bit length and their bytes. The
definitions are read with the library's grammar:

====  =========  =========================================================
 %    Integer    ``int``, 16-bit signed
 &    Long       ``int``, 32-bit signed
 !    Single     ``float``, 32-bit
 #    Double     ``float``, 64-bit
 @    Currency   ``decimal.Decimal`` with four decimals, exact
 $    String     ``bytes`` (``str`` accepted on input, as UTF-8)
$*n   String     ``bytes`` of exactly n bytes, padded with spaces
====  =========  =========================================================

``R n`` repeats and ``A n`` makes an array of the next field: such a group of
fields is one list in a record. ``X n`` marks the next string field as a
secondary key of n bytes (``X$*n`` takes n from the string). Fields are
numbered from 1, every element of a group counting as one field; a secondary
key's number is its field's number.
"""

from __future__ import annotations

import struct
from dataclasses import dataclass
from decimal import Decimal, InvalidOperation
from typing import Any, Iterable, List, Optional, Sequence, Tuple, Union

from . import errors

MAX_PACKED_LENGTH = 65500

Value = Union[int, float, Decimal, bytes, List[Any]]

# type character: (struct format, size, Python kind)
_NUMBERS = {
    "%": ("<h", 2),
    "&": ("<i", 4),
    "!": ("<f", 4),
    "#": ("<d", 8),
    "@": ("<q", 8),
}
TYPE_NAMES = {
    "%": "Integer",
    "&": "Long",
    "!": "Single",
    "#": "Double",
    "@": "Currency",
    "$": "String",
}
_LIMITS = {"%": (-(1 << 15), (1 << 15) - 1), "&": (-(1 << 31), (1 << 31) - 1), "@": (-(1 << 63), (1 << 63) - 1)}
_CURRENCY_SCALE = Decimal(10000)
_FOUR_PLACES = Decimal("0.0001")


@dataclass(frozen=True)
class FieldGroup:
    """One field token of the definitions and the fields it stands for."""

    type: str  # one of % & ! # @ $
    count: int  # fields in the group (R x A); a group of more than one is a list
    first_field: int  # field number of its first field
    fixed_length: Optional[int] = None  # n of a $*n field
    key_length: Optional[int] = None  # set when the group's fields are secondary keys
    is_list: bool = False  # written with R or A, so a list even when count is 1

    @property
    def type_name(self) -> str:
        return TYPE_NAMES[self.type]

    @property
    def fields(self) -> range:
        return range(self.first_field, self.first_field + self.count)


def _number(text: str, at: int) -> Tuple[int, int]:
    end = at
    while end < len(text) and text[end].isdigit() and text[end].isascii():
        end += 1
    return (int(text[at:end]) & 0xFFFF if end > at else 0), end


def parse_definitions(text: Union[str, bytes]) -> List[FieldGroup]:
    """The field groups of a key-definition text; BadFormat when it breaks the grammar."""
    if isinstance(text, bytes):
        text = text.decode("latin-1")
    groups: List[FieldGroup] = []
    repeat = array = 0
    key: Optional[int] = None
    has_r_or_a = False
    field = 1
    at = 0
    while at < len(text):
        c = text[at].upper()
        at += 1
        if c in " ,":
            if repeat or array:
                raise errors.BadFormat(errors.BAD_FORMAT, f"a count is pending at {c!r} in {text!r}")
        elif c == "R":
            repeat, at = _number(text, at)
            has_r_or_a = True
        elif c == "A":
            array, at = _number(text, at)
            has_r_or_a = True
        elif c == "X":
            key, at = _number(text, at)
        elif c in _NUMBERS or c == "$":
            count = (repeat or 1) * (array or 1)
            fixed = None
            if c == "$" and at < len(text) and text[at] == "*":
                fixed, at = _number(text, at + 1)
            key_length = None
            if c == "$" and key is not None:
                if fixed is None and key:
                    key_length = key
                elif fixed and not key:
                    key_length = fixed
                else:
                    raise errors.BadFormat(errors.BAD_FORMAT, f"a bad key length in {text!r}")
            groups.append(FieldGroup(c, count, field, fixed, key_length, has_r_or_a))
            field += count
            repeat = array = 0
            key = None
            has_r_or_a = False
        else:
            raise errors.BadFormat(errors.BAD_FORMAT, f"{text[at - 1]!r} is not in the grammar ({text!r})")
    if not groups:
        raise errors.BadFormat(errors.BAD_FORMAT, f"no field in {text!r}")
    return groups


def _as_bytes(value: Any, what: str) -> bytes:
    if value is None:
        return b""
    if isinstance(value, str):
        return value.encode("utf-8")
    if isinstance(value, (bytes, bytearray, memoryview)):
        return bytes(value)
    raise TypeError(f"{what} takes bytes or str, not {type(value).__name__}")


def key_bytes(key: Any, what: str = "a key") -> bytes:
    """A key, note name or dictionary name as the library's bytes."""
    if isinstance(key, str):
        return key.encode("utf-8")
    if isinstance(key, (bytes, bytearray, memoryview)):
        return bytes(key)
    raise TypeError(f"{what} is bytes or str, not {type(key).__name__}")


def currency_units(value: Any, what: str = "a Currency") -> int:
    """The ten-thousandths of a Currency value given as Decimal, int, str or float."""
    if isinstance(value, bool):
        raise TypeError(f"{what} takes a number, not bool")
    if isinstance(value, float):
        value = Decimal(repr(value))
    elif isinstance(value, (int, str)):
        try:
            value = Decimal(value)
        except InvalidOperation:
            raise ValueError(f"{what}: {value!r} is not a number") from None
    elif not isinstance(value, Decimal):
        raise TypeError(f"{what} takes a Decimal, int, str or float, not {type(value).__name__}")
    if not value.is_finite():
        raise ValueError(f"{what} cannot hold {value}")
    scaled = value * _CURRENCY_SCALE
    if scaled != scaled.to_integral_value():
        raise ValueError(f"{what} holds four decimals at most, not {value}")
    units = int(scaled)
    low, high = _LIMITS["@"]
    if not low <= units <= high:
        raise OverflowError(f"{what} out of range: {value}")
    return units


def currency_value(units: int) -> Decimal:
    """A Currency's ten-thousandths as an exact Decimal with four decimals."""
    return (Decimal(units) / _CURRENCY_SCALE).quantize(_FOUR_PLACES)


class Record(Tuple[Any, ...]):
    """A record's values, one item per field group of the definitions.

    A group written with R or A is a list. `field(n)` (or the attribute
    ``f<n>``) gives field number n, counting every element of a group, as key
    numbers do. `key` is the primary key the record was read under, `packed`
    its bytes as stored.
    """

    key: Optional[bytes]
    packed: Optional[bytes]
    layout: Optional["Layout"]

    def __new__(cls, values: Iterable[Any], key: Optional[bytes] = None,
                packed: Optional[bytes] = None, layout: Optional["Layout"] = None) -> "Record":
        record = super().__new__(cls, values)
        record.key = key
        record.packed = packed
        record.layout = layout
        return record

    def field(self, number: int) -> Any:
        """Field number `number` (1-based, as in the key definitions)."""
        if self.layout is None:
            return self[number - 1]
        group, element = self.layout.locate(number)
        value = self[group]
        return value[element] if self.layout.groups[group].is_list else value

    def __getattr__(self, name: str) -> Any:
        if name.startswith("f") and name[1:].isdigit():
            try:
                return self.field(int(name[1:]))
            except IndexError:
                pass
        raise AttributeError(name)

    def __repr__(self) -> str:
        key = f"key={self.key!r}, " if self.key is not None else ""
        return f"Record({key}{list(self)!r})"


class Layout:
    """The record layout of a definitions text: packs and unpacks records."""

    def __init__(self, definitions: Union[str, bytes]) -> None:
        self.definitions = definitions if isinstance(definitions, str) else definitions.decode("latin-1")
        self.groups: List[FieldGroup] = parse_definitions(self.definitions)
        self.field_count = sum(g.count for g in self.groups)
        self._locate: List[Tuple[int, int]] = []
        for index, group in enumerate(self.groups):
            self._locate.extend((index, element) for element in range(group.count))

    @property
    def secondary_keys(self) -> List[Tuple[int, int]]:
        """(key number, key length) of every secondary key, in key order."""
        return [(f, g.key_length) for g in self.groups if g.key_length for f in g.fields]

    def locate(self, field: int) -> Tuple[int, int]:
        """(group index, element index) of a field number."""
        if not 1 <= field <= self.field_count:
            raise IndexError(f"no field {field}: the definitions have {self.field_count}")
        return self._locate[field - 1]

    def field_type(self, field: int) -> FieldGroup:
        return self.groups[self.locate(field)[0]]

    def blank(self) -> Record:
        """A record with every number 0 and every string empty."""
        return self.decode(b"")

    # -- packing --------------------------------------------------------

    def encode(self, values: Union[Record, Sequence[Any]]) -> bytes:
        """The packed record of `values`, one item per field group."""
        if isinstance(values, (bytes, bytearray, str)) or not isinstance(values, Sequence):
            raise TypeError("a record is a sequence of values, one for each field group")
        if len(values) != len(self.groups):
            raise ValueError(f"the definitions {self.definitions!r} have {len(self.groups)} "
                             f"field groups, the record {len(values)} values")
        out = bytearray()
        for group, value in zip(self.groups, values):
            if group.is_list:
                if isinstance(value, (bytes, bytearray, str)) or not isinstance(value, Sequence) \
                        or len(value) != group.count:
                    raise ValueError(f"field {group.first_field} is a list of {group.count} values")
                items = list(value)
            else:
                items = [value]
            for offset, item in enumerate(items):
                self._pack_one(out, group, group.first_field + offset, item)
        if len(out) > MAX_PACKED_LENGTH:
            raise errors.BadFormat(errors.BAD_FORMAT, f"a record of {len(out)} bytes (at most {MAX_PACKED_LENGTH})")
        return bytes(out)

    @staticmethod
    def _pack_one(out: bytearray, group: FieldGroup, field: int, value: Any) -> None:
        what = f"field {field} ({group.type_name})"
        t = group.type
        if t == "$":
            data = _as_bytes(value, what)
            if group.fixed_length is not None:
                data = data.rstrip(b" ")
                if len(data) > group.fixed_length:
                    raise ValueError(f"{what} holds {group.fixed_length} bytes, not {len(data)}")
            if len(data) > 0xFFFF:
                raise ValueError(f"{what}: a string of {len(data)} bytes")
            out += struct.pack("<H", len(data))
            out += data
            return
        fmt, _ = _NUMBERS[t]
        if t == "@":
            out += struct.pack(fmt, currency_units(value, what))
            return
        if isinstance(value, bool) or not isinstance(value, (int, float)) or (t in "%&" and not isinstance(value, int)):
            raise TypeError(f"{what} takes {'an int' if t in '%&' else 'a float'}, not {type(value).__name__}")
        if t in _LIMITS and not _LIMITS[t][0] <= value <= _LIMITS[t][1]:
            raise OverflowError(f"{what} out of range: {value}")
        try:
            out += struct.pack(fmt, value)
        except (struct.error, OverflowError) as failure:
            raise OverflowError(f"{what} out of range: {value}") from failure

    # -- unpacking ------------------------------------------------------

    def decode(self, packed: bytes, key: Optional[bytes] = None, keep_packed: bool = False) -> Record:
        """The record held by packed bytes, read as the library unpacks records.

        A record that ends at a field boundary before the definitions do gives
        blank values for the fields it lacks; a record that ends inside a field
        or holds 2 or more bytes beyond its last field raises an Error with the
        library's status for it (502, 503, 504, 501).
        """
        values: List[Any] = []
        remaining = len(packed)
        at = 0
        for group in self.groups:
            t = group.type
            items: List[Any] = []
            if remaining < 1:
                items = [self._blank_one(group)] * group.count
            elif t == "$":
                for _ in range(group.count):
                    fixed = group.fixed_length
                    if remaining < 2:
                        raise errors.Error(errors.FIELD_TRUNCATED if fixed is not None else errors.LENGTH_MISSING,
                                           f"field {group.first_field + len(items)}: the length is missing")
                    (length,) = struct.unpack_from("<H", packed, at)
                    at += 2
                    remaining -= 2
                    if length > remaining or (fixed is not None and length > fixed):
                        raise errors.Error(errors.FIELD_TRUNCATED if fixed is not None else errors.STRING_OVERRUN,
                                           f"field {group.first_field + len(items)}: {length} bytes do not fit")
                    data = packed[at:at + length]
                    at += length
                    remaining -= length
                    items.append(data.ljust(fixed, b" ") if fixed is not None else data)
            else:
                fmt, size = _NUMBERS[t]
                if remaining < size * group.count:
                    raise errors.Error(errors.FIELD_TRUNCATED, f"field {group.first_field}: the record ends inside it")
                for _ in range(group.count):
                    (number,) = struct.unpack_from(fmt, packed, at)
                    at += size
                    remaining -= size
                    items.append(currency_value(number) if t == "@" else number)
            values.append(items if group.is_list else items[0])
        if remaining >= 2:
            raise errors.Error(errors.RECORD_OVERRUN, f"{remaining} bytes after the last field")
        return Record(values, key=key, packed=bytes(packed) if keep_packed else None, layout=self)

    @staticmethod
    def _blank_one(group: FieldGroup) -> Any:
        if group.type == "$":
            return b" " * group.fixed_length if group.fixed_length is not None else b""
        if group.type == "@":
            return currency_value(0)
        return 0.0 if group.type in "!#" else 0
