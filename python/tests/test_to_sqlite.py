"""The copy into SQLite, checked row by row against the dataset."""

from __future__ import annotations

import sqlite3
import subprocess
import sys
from decimal import Decimal

import pytest

import korbase
from korbase import to_sqlite
from conftest import child_environment

DEFINITIONS = "$,X10$,X$*6,%,&,!,#,@,R2%"


@pytest.fixture
def source(tmp_path):
    name = str(tmp_path / "CUSTOMERS.DAT")
    korbase.create(name, DEFINITIONS, key_length=10, group_size=1024)
    with korbase.open(name, "exclusive") as ds:
        for n in range(250):
            town = [b"London", "Zürich", b"\xff\xfe bad", b"", b"london"][n % 5]
            ds[f"C{n:04d}"] = [f"customer {n}", town, ["A", "bb", ""][n % 3], n - 125, n * 100000, n / 8,
                               -n / 3, Decimal(n) / 10000 - 1, [n % 7, -(n % 5)]]
        ds["  odd \xe9 key"] = [b"\x80\x81", b"", b"", 0, 0, 0.0, 0.0, Decimal("-922337203685477.5808"), [0, 0]]
        ds.notes["Owner"] = "team"
        ds.notes["raw"] = b"\xff\x00"
        ds.dictionary["schema"] = b"v2"
        ds.dictionary["big"] = b"z" * 5000
    return name


def sql_text(data: bytes):
    return to_sqlite.text_or_blob(data)


def expected_row(key, record, currency):
    out = [sql_text(key), sql_text(record[0]), sql_text(record[1]), sql_text(record[2].rstrip(b" "))]
    out += list(record[3:7])
    out.append(f"{record[7]:.4f}" if currency == "text" else int(record[7] * 10000))
    out += record[8]
    return tuple(out)


@pytest.mark.parametrize("currency", ["text", "integer"])
def test_copy_checked_row_by_row(source, tmp_path, currency):
    target = tmp_path / "copy.sqlite"
    result = to_sqlite.copy(source, str(target), currency=currency)
    assert (result.table, result.records, result.notes, result.dictionary) == ("CUSTOMERS", 251, 2, 2)
    db = sqlite3.connect(target)
    with korbase.open(source) as ds:
        for key, record in ds.items():
            row = db.execute("SELECT * FROM CUSTOMERS WHERE key = ?", (sql_text(key),)).fetchone()
            assert row == expected_row(key, record, currency)
            if isinstance(row[7], float):
                assert row[7] == record[6]
        # Text keys in the table's order are the dataset's order.
        assert [r[0] for r in db.execute("SELECT key FROM CUSTOMERS ORDER BY key")] == \
            [sql_text(k) for k in ds.keys()]
        assert db.execute("SELECT count(*) FROM CUSTOMERS").fetchone()[0] == len(ds)
        # One index per secondary key, and lookups by it agree with the dataset's.
        indexes = {r[1]: r[2] for r in db.execute("PRAGMA index_list(CUSTOMERS)")}
        assert {"CUSTOMERS_f2", "CUSTOMERS_f3"} <= set(indexes)
        london = sorted(r[0] for r in db.execute("SELECT key FROM CUSTOMERS WHERE f2 = 'LONDON' COLLATE NOCASE"))
        assert london == sorted(r.key.decode() for r in ds.find("london", index=2))
        assert dict(db.execute("SELECT name, value FROM CUSTOMERS_notes")) == \
            {sql_text(k): sql_text(v) for k, v in ds.notes.items()}
        assert dict(db.execute("SELECT name, value FROM CUSTOMERS_dictionary")) == \
            {sql_text(k): sql_text(v) for k, v in ds.dictionary.items()}
    types = {r[1]: r[2] for r in db.execute("PRAGMA table_info(CUSTOMERS)")}
    assert types == {"key": "TEXT", "f1": "TEXT", "f2": "TEXT", "f3": "TEXT", "f4": "INTEGER", "f5": "INTEGER",
                     "f6": "REAL", "f7": "REAL", "f8": "TEXT" if currency == "text" else "INTEGER",
                     "f9": "INTEGER", "f10": "INTEGER"}
    # A string that is not UTF-8 is a BLOB; the exact Currency survives.
    assert db.execute("SELECT typeof(f2) FROM CUSTOMERS WHERE key = 'C0002'").fetchone() == ("blob",)
    low = db.execute("SELECT f8 FROM CUSTOMERS WHERE key = 'odd \xe9 key'").fetchone()[0]
    assert low == ("-922337203685477.5808" if currency == "text" else -(2 ** 63))


def test_console_script_and_module(source, tmp_path):
    target = tmp_path / "cli.sqlite"
    run = lambda *extra: subprocess.run([sys.executable, "-m", "korbase.to_sqlite", source, str(target), *extra],
                                        capture_output=True, text=True, env=child_environment(), timeout=120)
    done = run("--table", "people")
    assert done.returncode == 0, done.stderr
    assert "copied 251 records, 2 notes and 2 dictionary entries" in done.stdout
    assert done.stderr == ""  # no progress bar when standard error is not a terminal
    again = run("--table", "people")
    assert again.returncode == 1 and "--replace" in again.stderr
    assert run("--table", "people", "--replace").returncode == 0
    missing = subprocess.run([sys.executable, "-m", "korbase.to_sqlite", source + "X", str(target)],
                             capture_output=True, text=True, env=child_environment(), timeout=60)
    assert missing.returncode == 1 and "KOR_DOS_ERROR" in missing.stderr
    assert sqlite3.connect(target).execute("SELECT count(*) FROM people").fetchone() == (251,)


def test_progress_bar_on_a_terminal(source, tmp_path):
    import io

    class Terminal(io.StringIO):
        def isatty(self):
            return True

    stream = Terminal()
    bar = to_sqlite.Progress(251, stream)
    for done in (0, 100, 251):
        bar.update(done)
    bar.finish()
    text = stream.getvalue()
    assert text.startswith("\r[") and "100% 251/251 records" in text and text.endswith("\n")


def test_a_wrong_header_count_stops_the_copy_unless_ignored(source, tmp_path):
    with open(korbase.files(source)["map"], "r+b") as f:
        f.seek(1064)  # the header's count of records
        f.write((999).to_bytes(4, "little"))
    target = tmp_path / "count.sqlite"
    with pytest.raises(to_sqlite.CopyError, match="251 records read, 999"):
        to_sqlite.copy(source, str(target))
    assert sqlite3.connect(target).execute("SELECT name FROM sqlite_master").fetchall() == []  # rolled back
    result = to_sqlite.copy(source, str(target), ignore_header_count=True)
    assert (result.records, result.header_records) == (251, 999)
    done = subprocess.run([sys.executable, "-m", "korbase.to_sqlite", source, str(target), "--replace",
                           "--ignore-header-count"], capture_output=True, text=True, env=child_environment(),
                          timeout=120)
    assert done.returncode == 0 and "header counts 999 records, 251 were found" in done.stderr


def test_progress_bar_drawn_on_a_real_terminal(source, tmp_path):
    import os
    import pty

    leader, follower = pty.openpty()
    try:
        done = subprocess.run([sys.executable, "-m", "korbase.to_sqlite", source, str(tmp_path / "tty.sqlite")],
                              stdout=subprocess.PIPE, stderr=follower, env=child_environment(), timeout=120)
        os.close(follower)
        follower = -1
        drawn = b""
        while True:
            try:
                chunk = os.read(leader, 4096)
            except OSError:  # the terminal's other side is closed: all is read
                break
            if not chunk:
                break
            drawn += chunk
    finally:
        if follower >= 0:
            os.close(follower)
        os.close(leader)
    assert done.returncode == 0
    assert b"\r[" in drawn and b"100% 251/251 records" in drawn


def test_records_that_break_the_definitions(source, tmp_path):
    with korbase.open(source, "exclusive") as ds:
        ds["BAD1"] = b"\x01\x00a\x01\x00b\x01\x00c\x05"  # the keyed fields, then half an Integer
        ds["BAD2"] = ds.get_packed("C0001") + b"\x00\x00"  # bytes after the last field
    target = tmp_path / "bad.sqlite"
    with pytest.raises(to_sqlite.CopyError, match="BAD1.*--keep-bad"):
        to_sqlite.copy(source, str(target))
    result = to_sqlite.copy(source, str(target), keep_bad=True)
    assert (result.records, result.bad) == (253, 2)
    db = sqlite3.connect(target)
    assert db.execute("SELECT count(*) FROM CUSTOMERS").fetchone() == (251,)
    kept = db.execute("SELECT key, packed, status FROM CUSTOMERS_bad ORDER BY key").fetchall()
    assert [(k, s) for k, _p, s in kept] == [("BAD1", 502), ("BAD2", 501)]
    assert kept[0][1] == b"\x01\x00a\x01\x00b\x01\x00c\x05"
