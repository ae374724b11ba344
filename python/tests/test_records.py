"""Records as Python values: every field type at its limits, groups as lists,
the packed form, and values the layout refuses."""

from __future__ import annotations

import json
import math
import struct
import sys
from decimal import Decimal

import pytest

import korbase
from korbase.records import Layout

FLOAT32_MAX = struct.unpack("<f", b"\xff\xff\x7f\x7f")[0]
FLOAT32_TINY = struct.unpack("<f", b"\x01\x00\x00\x00")[0]

# (definitions, values stored, values read back when they differ)
ROUND_TRIPS = [
    ("%", [-32768, 32767, 0, -1], None),
    ("&", [-(2 ** 31), 2 ** 31 - 1, 0], None),
    ("!", [FLOAT32_MAX, -FLOAT32_MAX, FLOAT32_TINY, math.inf, -math.inf, 0.5], None),
    ("#", [sys.float_info.max, -sys.float_info.max, 5e-324, math.inf, -0.0], None),
    ("@", [Decimal("-922337203685477.5808"), Decimal("922337203685477.5807"), Decimal("0.0001"), 7,
           "12.34", 0.5],
     [Decimal("-922337203685477.5808"), Decimal("922337203685477.5807"), Decimal("0.0001"),
      Decimal("7.0000"), Decimal("12.3400"), Decimal("0.5000")]),
    ("$", [b"", b"\x00\x01\xff" * 100, "grüße", b"x" * 65000, b"  spaces kept  "],
     [b"", b"\x00\x01\xff" * 100, "grüße".encode(), b"x" * 65000, b"  spaces kept  "]),
    ("$*5", [b"ab", b"abcde", b"", "é", b"ab   "], [b"ab   ", b"abcde", b"     ", "é   ".encode(), b"ab   "]),
]


@pytest.mark.parametrize("definitions,values,expected", ROUND_TRIPS, ids=[r[0] for r in ROUND_TRIPS])
def test_every_type_round_trips_at_its_limits(name, definitions, values, expected):
    korbase.create(name, definitions, key_length=8, group_size=2048)
    with korbase.open(name, "exclusive") as ds:
        for number, value in enumerate(values):
            ds[f"K{number}"] = [value]
    with korbase.open(name) as ds:
        read = [ds[f"K{number}"][0] for number in range(len(values))]
    wanted = expected if expected is not None else values
    for got, want in zip(read, wanted):
        assert type(got) is type(want)
        if isinstance(want, float) and math.isnan(want):
            assert math.isnan(got)
        else:
            assert got == want and str(got) == str(want)


def test_nan_keeps_its_bits(name):
    korbase.create(name, "!,#", key_length=8)
    quiet = struct.unpack("<d", b"\x01\x00\x00\x00\x00\x00\xf8\x7f")[0]
    with korbase.open(name, "exclusive") as ds:
        ds["n"] = [math.nan, quiet]
        packed = ds.get("n", packed=True).packed
    assert packed[4:] == b"\x01\x00\x00\x00\x00\x00\xf8\x7f"
    assert all(math.isnan(v) for v in korbase.Layout("!,#").decode(packed))


GROUPED = "%,X10$,$*4,R3&,A2#,@,R2A2$"


def test_groups_are_lists_and_fields_keep_their_numbers(name):
    korbase.create(name, GROUPED, key_length=8)
    values = [1, "town", b"ab", [1, -2, 3], [0.5, -1.5], Decimal("9.99"), [b"a", b"", b"c", b"d"]]
    with korbase.open(name, "exclusive") as ds:
        ds["k"] = values
        record = ds["K"]
    assert record.key == b"k"
    assert list(record) == [1, b"town", b"ab  ", [1, -2, 3], [0.5, -1.5], Decimal("9.9900"),
                            [b"a", b"", b"c", b"d"]]
    # Field numbers count every element, as key numbers do.
    assert [record.field(n) for n in (1, 2, 4, 6, 7, 8, 9, 10, 13)] == \
        [1, b"town", 1, 3, 0.5, -1.5, Decimal("9.9900"), b"a", b"d"]
    assert record.f2 == b"town"
    assert korbase.Layout(GROUPED).secondary_keys == [(2, 10)]


def test_the_tool_reads_what_python_wrote(name, tool):
    """The command-line tool decodes records with its own code: both agree."""
    korbase.create(name, "%,&,!,#,@,$,$*6", key_length=8)
    with korbase.open(name, "exclusive") as ds:
        ds["k1"] = [-32768, 2 ** 31 - 1, 0.25, -1e300, Decimal("-922337203685477.5808"), "grüße", "fix"]
    done = tool("get", name, "k1")
    fields = json.loads(done.stdout)["fields"]
    assert fields == [-32768, 2 ** 31 - 1, 0.25, -1e300, "-922337203685477.5808", "grüße", "fix"]


def test_python_reads_what_the_tool_wrote(name, tool):
    korbase.create(name, "%,&,#,@,$", key_length=8)
    tool("put", name, "t1", "--json", json.dumps([-7, 123456, 2.5, "0.0001", "ü"]))
    with korbase.open(name) as ds:
        assert list(ds["T1"]) == [-7, 123456, 2.5, Decimal("0.0001"), "ü".encode()]


REFUSED = [
    ("%", 32768, OverflowError),
    ("%", -32769, OverflowError),
    ("%", 1.5, TypeError),
    ("%", True, TypeError),
    ("&", 2 ** 31, OverflowError),
    ("!", 1e39, OverflowError),
    ("#", "1.0", TypeError),
    ("@", Decimal("0.00001"), ValueError),
    ("@", Decimal("922337203685477.5808"), OverflowError),
    ("@", Decimal("NaN"), ValueError),
    ("@", "ten", ValueError),
    ("$*3", b"abcd", ValueError),
    ("$", 5, TypeError),
    ("R2%", 5, ValueError),
    ("R2%", [1, 2, 3], ValueError),
]


@pytest.mark.parametrize("definitions,value,error", REFUSED)
def test_values_outside_a_field_are_refused(definitions, value, error):
    with pytest.raises(error):
        Layout(definitions).encode([value])


def test_a_record_over_the_packed_limit_is_refused(name):
    korbase.create(name, "$,$", key_length=8)
    with korbase.open(name, "exclusive") as ds:
        with pytest.raises(korbase.BadFormat) as caught:
            ds["k"] = [b"x" * 40000, b"y" * 40000]
        assert caught.value.code == 5
        assert "k" not in ds


# Packed bytes that do not follow the definitions, with the library's status.
DECODED = [
    ("R2%", "01000200ff", [[1, 2]], None),
    ("R2%", "01000200ffff", None, 501),
    ("%%", "0100", [1, 0], None),
    ("&", "0100", None, 502),
    ("$*2", "0300616263", None, 502),
    ("$", "05006162", None, 504),
    ("%$", "010007", None, 503),
    ("%$", "", [0, b""], None),
]


@pytest.mark.parametrize("definitions,packed,values,status", DECODED)
def test_packed_bytes_decode_as_the_library_unpacks(definitions, packed, values, status):
    layout = Layout(definitions)
    if status is None:
        assert list(layout.decode(bytes.fromhex(packed))) == values
    else:
        with pytest.raises(korbase.Error) as caught:
            layout.decode(bytes.fromhex(packed))
        assert caught.value.code == status


def test_packed_records_are_stored_as_given(name):
    korbase.create(name, "%,$", key_length=8)
    with korbase.open(name, "exclusive") as ds:
        ds["raw"] = b"\x05\x00\x02\x00hi"
        ds["empty"] = b""
        assert ds.get_packed("raw") == b"\x05\x00\x02\x00hi"
        assert list(ds["raw"]) == [5, b"hi"]
        assert list(ds["empty"]) == [0, b""]
        assert ds.get_packed("empty") == b""
        with pytest.raises(korbase.BadFormat):
            ds["long"] = b"\0" * 65501  # stored, it could not be read back
        assert "long" not in ds


@pytest.mark.parametrize("definitions", ["", "   ", "R3 $", "A2,%", "%M", "X5$*8", "X$"])
def test_definitions_outside_the_grammar(name, definitions):
    with pytest.raises(korbase.BadFormat):
        Layout(definitions)
    with pytest.raises(korbase.BadFormat) as caught:
        korbase.create(name, definitions, key_length=8)
    assert caught.value.code == 5


def _library_structure(values):
    """The C structure of '%,&,!,#,@,$,$*6' as a caller of KorEncode lays it out
    (4-byte packing: a Double, a Currency and a String handle are aligned to 4)."""
    import ctypes

    class Structure(ctypes.Structure):
        _pack_ = 4
        _fields_ = [("i", ctypes.c_int16), ("l", ctypes.c_int32), ("s", ctypes.c_float), ("d", ctypes.c_double),
                    ("c", ctypes.c_int64), ("t", ctypes.c_void_p), ("f", ctypes.c_char * 6)]

    assert [getattr(Structure, n).offset for n in "ilsdctf"] == [0, 4, 8, 12, 20, 28, 36]
    return Structure(*values) if values else Structure()


LIBRARY_CASES = [
    [-32768, -(2 ** 31), -FLOAT32_MAX, -sys.float_info.max, -(2 ** 63), b"", b""],
    [32767, 2 ** 31 - 1, FLOAT32_TINY, 5e-324, 2 ** 63 - 1, b"\x00\x01\xff" * 40, b"abcdef"],
    [1, 2, 0.5, math.inf, 12345, "grüße".encode(), b"ab    "],
]


@pytest.mark.parametrize("values", LIBRARY_CASES)
def test_packing_matches_the_library(values):
    """The package packs and unpacks records exactly as KorEncode and KorDecode do."""
    import ctypes
    from korbase import _lib

    library = _lib.lib()
    layout = Layout("%,&,!,#,@,$,$*6")
    python_values = values[:4] + [korbase.records.currency_value(values[4])] + values[5:]
    with _lib.Strings() as s:
        text = s.text(values[5])
        structure = _library_structure(values[:5] + [text.value, values[6].ljust(6, b" ")])
        encoded = s.out()
        assert library.KorEncode(ctypes.byref(structure), ctypes.byref(s.text(b"%,&,!,#,@,$,$*6")),
                                 ctypes.byref(encoded)) == 0
        assert s.value(encoded) == layout.encode(python_values)
        back = _library_structure(None)
        assert library.KorDecode(ctypes.byref(s.text(layout.encode(python_values))),
                                 ctypes.byref(s.text(b"%,&,!,#,@,$,$*6")), ctypes.byref(back)) == 0
        decoded = [back.i, back.l, back.s, back.d, back.c, ctypes.string_at(back.t, library.KorStrLen(back.t))
                   if back.t else b"", bytes(back.f)]
        library.KorStrFree(back.t)
    expected = list(layout.decode(layout.encode(python_values)))
    expected[4] = values[4]
    assert decoded == expected
