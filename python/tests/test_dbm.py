"""korbase.dbm: the standard library's generic dbm cases, run against it, and
what is particular to it."""

from __future__ import annotations

import dbm
import os
import stat
import unittest

import pytest

import korbase
import korbase.dbm as kdbm

# The generic cases that the standard library's tests apply to every dbm
# module (Debian's libpython3.X-testsuite ships them).
from test import test_dbm as generic


@pytest.fixture(autouse=True)
def in_scratch_folder(tmp_path, monkeypatch):
    """The generic cases make their files under the current folder; and dbm.open
    learns to recognise this module's databases, as it knows its own (its
    whichdb only knows the standard library's formats)."""
    monkeypatch.chdir(tmp_path)
    known = dbm.whichdb
    monkeypatch.setattr(dbm, "whichdb", lambda file: kdbm.whichdb(file) or known(file))
    monkeypatch.setitem(dbm._modules, "korbase.dbm", kdbm)


class TestGenericCases(generic.AnyDBMTestCase, unittest.TestCase):
    module = kdbm


def test_keys_keep_every_byte():
    keys = [b"a", b"A", b" a", b"a ", b"a  b", b"a b", b"%41", b"%", b"\x00", b"\x01\x02", b"\xff\xc4", "grüße"]
    with kdbm.open("db", "c") as db:
        for n, key in enumerate(keys):
            db[key] = b"%d" % n
        assert len(db) == len(keys)
        for n, key in enumerate(keys):
            assert db[key] == b"%d" % n
        assert sorted(db.keys()) == sorted(k.encode() if isinstance(k, str) else k for k in keys)
        del db[b"A"]
        assert b"A" not in db and db[b"a"] == b"0"


def test_flags():
    with pytest.raises(kdbm.error):
        kdbm.open("missing", "r")
    with pytest.raises(kdbm.error):
        kdbm.open("missing", "w")
    with pytest.raises(ValueError):
        kdbm.open("db", "x")
    with kdbm.open("db", "c") as db:
        db[b"k"] = "v"
    with kdbm.open("db", "w") as db:
        assert db[b"k"] == b"v"
        db[b"k2"] = b"v2"
    with kdbm.open("db", "r") as db:
        assert dict(db) == {b"k": b"v", b"k2": b"v2"}
        with pytest.raises(kdbm.error):
            db[b"k"] = b"no"
        with pytest.raises(kdbm.error):
            del db[b"k"]
        # Readers share the database; a writer waits for them.
        with kdbm.open("db", "r") as second:
            assert second[b"k2"] == b"v2"
        with pytest.raises(kdbm.error) as caught:
            kdbm.open("db", "w")
        assert caught.value.code == korbase.errors.ACCESS_DENIED
    with kdbm.open("db", "n") as db:
        assert db.keys() == []


def test_limits_and_types():
    with kdbm.open("db", "c") as db:
        db[b"v" * 252] = b"x" * kdbm.MAX_VALUE
        assert db[b"v" * 252] == b"x" * kdbm.MAX_VALUE
        for key in (b"w" * 253, b"A" * 85, b""):
            with pytest.raises(kdbm.error):
                db[key] = b"1"
        with pytest.raises(kdbm.error):
            db[b"k"] = b"x" * (kdbm.MAX_VALUE + 1)
        with pytest.raises(TypeError):
            db[1] = b"1"
        with pytest.raises(TypeError):
            db[b"k"] = 1
        assert 1 not in db and db.get(b"none") is None
    with pytest.raises(kdbm.error):
        db[b"k"]
    with pytest.raises(kdbm.error):
        db.keys()
    db.close()


def test_created_files_take_the_mode(tmp_path):
    old = os.umask(0o022)
    try:
        kdbm.open("db", "c", 0o640).close()
    finally:
        os.umask(old)
    for path in korbase.files("db").values():
        assert stat.S_IMODE(os.stat(path).st_mode) == 0o640


def test_whichdb_and_other_datasets():
    kdbm.open("db", "c").close()
    assert kdbm.whichdb("db") == "korbase.dbm" and dbm.whichdb("db") == "korbase.dbm"
    with dbm.open("db", "r") as db:  # through the standard library's dbm.open
        assert isinstance(db, kdbm._Database)
    for other, definitions in (("other", "$,%"), ("plain", "$")):
        korbase.create(other, definitions, key_length=8)  # keys not in this module's form
        assert kdbm.whichdb(other) is None
        with pytest.raises(kdbm.error):
            kdbm.open(other, "r")
        with pytest.raises(kdbm.error):
            kdbm.open(other, "c")
