"""Failures are exceptions carrying the library's code and name."""

from __future__ import annotations

import pytest

import korbase


@pytest.fixture
def made(name):
    korbase.create(name, "$,X4$", key_length=6)
    return name


def _reopen_exclusive(name):
    with korbase.open(name, "exclusive"):
        korbase.open(name, "exclusive")


def _write_read_only(name):
    with korbase.open(name) as ds:
        ds["k"] = ["a", "b"]


def _add_twice(name):
    with korbase.open(name, "exclusive") as ds:
        ds.add("k", ["a", "b"])
        ds.add("K", ["a", "b"])


def _replace_missing(name):
    with korbase.open(name, "exclusive") as ds:
        ds.replace("k", ["a", "b"])


def _read_missing(name):
    with korbase.open(name) as ds:
        ds["none"]


def _delete_missing(name):
    with korbase.open(name, "exclusive") as ds:
        del ds["none"]


def _key_too_long(name):
    with korbase.open(name, "exclusive") as ds:
        ds["1234567"] = ["a", "b"]


def _secondary_too_long(name):
    with korbase.open(name, "exclusive") as ds:
        ds["k"] = ["a", "12345"]


def _lock_held_by_another_open(name):
    with korbase.open(name, "shared-update") as one, korbase.open(name, "shared-update") as two:
        with one.lock("row"):
            with two.lock("ROW"):
                pass


def _lock_twice(name):
    with korbase.open(name, "shared-update") as ds:
        with ds.lock("row"):
            with ds.lock("row"):
                pass


def _damaged_header(name):
    with open(korbase.files(name)["map"], "r+b") as f:
        f.write(b"NOTKORB\0")
    korbase.open(name)


def _kill_while_open(name):
    with korbase.open(name):
        korbase.kill(name)


def _closed(name):
    ds = korbase.open(name)
    ds.close()
    ds.info()


CASES = [
    ("open a missing dataset", lambda n: korbase.open(n + "X"), korbase.Error, 13, "KOR_DOS_ERROR"),
    ("create over a dataset", lambda n: korbase.create(n, "$", key_length=6), korbase.AlreadyExists, 9,
     "KOR_ALREADY_EXISTS"),
    ("create with key length 0", lambda n: korbase.create(n + "Y", "$", key_length=0), korbase.BadParameter, 7,
     "KOR_BAD_PARAMETER_VALUE"),
    ("open exclusive twice", _reopen_exclusive, korbase.AccessDenied, 3, "KOR_ACCESS_DENIED"),
    ("write through a reader", _write_read_only, korbase.AccessDenied, 3, "KOR_ACCESS_DENIED"),
    ("add a stored key", _add_twice, korbase.RecordExists, 2, "KOR_UPDATE_VIOLATION"),
    ("replace a missing key", _replace_missing, korbase.RecordMissing, 2, "KOR_UPDATE_VIOLATION"),
    ("read a missing key", _read_missing, korbase.NotFound, 1, "KOR_NOT_FOUND"),
    ("delete a missing key", _delete_missing, korbase.NotFound, 1, "KOR_NOT_FOUND"),
    ("key longer than the key length", _key_too_long, korbase.InvalidKey, 6, "KOR_INVALID_KEY"),
    ("secondary value too long", _secondary_too_long, korbase.InvalidKey, 16, "KOR_INVALID_SECONDARY_KEY"),
    ("key lock held elsewhere", _lock_held_by_another_open, korbase.AccessDenied, 3, "KOR_ACCESS_DENIED"),
    ("key lock held here", _lock_twice, korbase.AlreadyExists, 9, "KOR_ALREADY_EXISTS"),
    ("damaged map header", _damaged_header, korbase.BadFile, 8, "KOR_BAD_FILE"),
    ("kill an open dataset", _kill_while_open, korbase.AccessDenied, 3, "KOR_ACCESS_DENIED"),
    ("use a closed dataset", _closed, korbase.Error, 4, "KOR_BAD_DATASET_NUMBER"),
]


@pytest.mark.parametrize("what,action,error,code,code_name", CASES, ids=[c[0] for c in CASES])
def test_failures_raise_with_their_codes(made, what, action, error, code, code_name):
    with pytest.raises(error) as caught:
        action(made)
    assert caught.value.code == code
    assert caught.value.name == code_name
    assert code_name in str(caught.value)


def test_class_relations():
    assert issubclass(korbase.NotFound, KeyError)
    assert issubclass(korbase.RecordMissing, KeyError) and issubclass(korbase.RecordMissing, korbase.UpdateViolation)
    assert issubclass(korbase.RecordExists, korbase.AlreadyExists)
    for cls in (korbase.AccessDenied, korbase.Busy, korbase.BadFile, korbase.AlreadyExists, korbase.NotFound):
        assert issubclass(cls, korbase.Error)
    assert korbase.Error(1003).name == "KOR_OTHER_ERROR (1003)"
    assert korbase.Error(-1).name == "KOR_OTHER_ERROR (-1)"


def test_a_failed_call_changes_nothing(made):
    with korbase.open(made, "exclusive") as ds:
        ds["k"] = ["kept", "abc"]
        with pytest.raises(korbase.InvalidKey):
            ds["k"] = ["new", "too long"]
        with pytest.raises(korbase.RecordExists):
            ds.add("k", ["new", "x"])
        assert ds["k"] == (b"kept", b"abc") and len(ds) == 1
        assert [r.key for r in ds.find("abc")] == [b"k"]


def test_open_mode_and_lock_release(made):
    with pytest.raises(ValueError):
        korbase.open(made, "write")
    with korbase.open(made, "shared-update") as one, korbase.open(made, "shared-update") as two:
        with one.lock("row"):
            pass
        with two.lock("row"):  # released by the first block
            assert one.hash("row") == two.hash("ROW") >= 1000


def test_validate_and_rebuild(made):
    with korbase.open(made, "exclusive") as ds:
        for n in range(300):
            ds[f"k{n}"] = [f"record {n}" * 3, f"v{n % 50}"]
    report = korbase.validate(made)
    assert report.ok and report.groups_expected and report.groups_found >= report.groups_expected
    assert [i.kind for i in report.items][-2:] == ["expected", "found"]
    with korbase.open(made, "shared-read"):
        with pytest.raises(korbase.AccessDenied):
            korbase.rebuild(made)  # never under another open
    with open(korbase.files(made)["map"], "r+b") as f:
        f.seek(1068)
        f.write(b"\0" * 8)  # the group table
    korbase.rebuild(made)
    with korbase.open(made) as ds:
        assert len(list(ds.keys())) == 300 and ds["k7"][1] == b"v7"
    korbase.kill(made)
    with pytest.raises(korbase.Error) as caught:
        korbase.open(made)
    assert caught.value.code == 13


def test_validation_reports_a_damaged_group(name):
    made = name
    korbase.create(made, "$,X4$", key_length=6, first_key_file=False)
    with korbase.open(made, "exclusive") as ds:
        ds["k"] = ["x", "y"]
        size = ds.info().group_size
    with open(korbase.files(made)["data"], "r+b") as f:
        f.seek(2)
        f.write(b"\xff\x7f")  # the group's used length
    report = korbase.validate(made)
    assert not report.ok
    (damaged,) = report.damage
    assert damaged.kind == "damaged" and damaged.group == 1 and damaged.offset == 0 and damaged.status
    assert size


BUSY_CHILD = r"""
import sys, korbase
try:
    korbase.open(sys.argv[1], "shared-update")
except korbase.Busy as failure:
    print(failure.code, failure.name)
"""


def test_busy_when_another_process_holds_the_map_lock(made, tmp_path):
    import fcntl
    import os
    import struct

    from conftest import run_python

    settings = tmp_path / "korbase.ini"
    settings.write_text("[Options]\nLockRetries=3\nTimeDelay=0\nMinDelay=1\n")
    with open(korbase.files(made)["lock"], "r+b") as lock_file:
        # Byte 0 is the map lock's last rung: whoever holds it changes the dataset.
        hold = struct.pack("hhxxxxqqixxxx", fcntl.F_WRLCK, os.SEEK_SET, 0, 1, 0)
        fcntl.fcntl(lock_file, fcntl.F_OFD_SETLK, hold)
        os.environ["KORBASE_INI"] = str(settings)
        try:
            done = run_python(BUSY_CHILD, made)
        finally:
            del os.environ["KORBASE_INI"]
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["19", "KOR_BUSY"]
    with korbase.open(made, "shared-update") as ds:  # free again
        ds["k"] = ["a", "b"]


@pytest.mark.parametrize("index", [1, 3, 256, -1])
def test_a_walk_by_a_field_that_is_no_key(made, index):
    with korbase.open(made) as ds:
        with pytest.raises(korbase.BadParameter) as caught:
            list(ds.items(index=index))
        assert caught.value.code == 7


REPORTS = [
    ("-EOF-,Groups Expected = 3,Groups Found    = 5,", ["end", "expected", "found"], 3, 5, True),
    ("Group 4 read error,-EOF-,Groups Expected = 4,Groups Found    = 4,",
     ["read-error", "end", "expected", "found"], 4, 4, False),
    ("Group 2 seek error,Groups Expected = 2,Groups Found    = 1,", ["seek-error", "expected", "found"], 2, 1, False),
    ("  Pgroup =     7  Length =  2048, Offset =     12288  Status = 5,-EOF-,Groups Expected = 9,"
     "Groups Found    = 9,", ["damaged", "end", "expected", "found"], 9, 9, False),
]


@pytest.mark.parametrize("text,kinds,expected,found,ok", REPORTS)
def test_validation_report_items(text, kinds, expected, found, ok):
    report = korbase.dataset.parse_report(text)
    assert [i.kind for i in report.items] == kinds
    assert (report.groups_expected, report.groups_found, report.ok) == (expected, found, ok)
    damaged = [i for i in report.items if i.kind == "damaged"]
    if damaged:
        assert (damaged[0].group, damaged[0].offset, damaged[0].status) == (7, 12288, 5)
