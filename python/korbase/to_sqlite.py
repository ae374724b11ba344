"""Copies a KORBASE dataset into an SQLite database.

    korbase-to-sqlite CUSTOMERS customers.sqlite
    python -m korbase.to_sqlite CUSTOMERS customers.sqlite --currency integer

The dataset becomes a table named after it (its file name without folder and
extension, or --table), with

* a column "key" holding the primary key, the table's primary key, declared
  COLLATE NOCASE: SQLite's NOCASE folds the 26 ASCII capitals and compares
  the rest byte by byte, which is the dataset's own order of keys (the keys
  are stored trimmed and squeezed, as the dataset keeps them);
* a column per field, named f1, f2, ... by field number: INTEGER for Integer
  and Long, REAL for Single and Double, TEXT for strings (a string that is
  not valid UTF-8 is stored as a BLOB; a fixed-length string without the
  spaces that pad it), and for Currency either TEXT holding the exact
  decimal with four decimals ("--currency text", the default, e.g.
  "120.5000") or INTEGER holding ten-thousandths ("--currency integer",
  1205000);
* an index per secondary key on its column, COLLATE NOCASE;

and the tables <table>_notes and <table>_dictionary (name, value) hold the
notes and the dictionary entries, with the same rule for TEXT and BLOB. A
record whose bytes do not follow the definitions stops the copy; with
--keep-bad it goes to <table>_bad (key, packed, status, reason) instead.
The copy runs in one transaction; at the end the table's row count is
checked against the records read and the number the dataset's header
counts, and a mismatch is an error (exit status 1, nothing copied); an old
dataset whose header count is wrong is copied with --ignore-header-count,
which then warns. On a terminal a progress bar is drawn.
"""

from __future__ import annotations

import argparse
import os
import sqlite3
import sys
from dataclasses import dataclass
from typing import List, Optional, Sequence, TextIO, Union

from . import dataset as _dataset, errors
from .records import FieldGroup, Layout, Record, currency_units

SqlValue = Union[int, float, str, bytes, None]


def quote(identifier: str) -> str:
    return '"' + identifier.replace('"', '""') + '"'


def text_or_blob(data: bytes) -> Union[str, bytes]:
    """A string as TEXT when it is valid UTF-8, else as a BLOB."""
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        return data


def default_table(name: str) -> str:
    return os.path.splitext(os.path.basename(name))[0] or "dataset"


@dataclass
class Column:
    name: str
    group: FieldGroup
    sql_type: str


def columns(layout: Layout, currency: str) -> List[Column]:
    types = {"%": "INTEGER", "&": "INTEGER", "!": "REAL", "#": "REAL", "$": "TEXT",
             "@": "TEXT" if currency == "text" else "INTEGER"}
    return [Column(f"f{number}", group, types[group.type]) for group in layout.groups for number in group.fields]


def row_values(record: Record, layout: Layout, currency: str) -> List[SqlValue]:
    """A record's fields as SQLite values, field by field."""
    out: List[SqlValue] = []
    for group, value in zip(layout.groups, record):
        for item in (value if group.is_list else [value]):
            if group.type == "$":
                data: bytes = item
                if group.fixed_length is not None:
                    data = data.rstrip(b" ")
                out.append(text_or_blob(data))
            elif group.type == "@":
                out.append(f"{item:.4f}" if currency == "text" else currency_units(item))
            else:
                out.append(item)
    return out


class Progress:
    """A one-line progress bar on a terminal; nothing elsewhere."""

    def __init__(self, total: int, stream: TextIO, enabled: Optional[bool] = None) -> None:
        self.total = max(total, 0)
        self.stream = stream
        self.enabled = stream.isatty() if enabled is None else enabled
        self.shown = -1

    def update(self, done: int) -> None:
        if not self.enabled:
            return
        share = done / self.total if self.total else 1.0
        percent = min(int(share * 100), 100)
        if percent == self.shown:
            return
        self.shown = percent
        filled = min(int(share * 40), 40)
        self.stream.write(f"\r[{'#' * filled}{'.' * (40 - filled)}] {percent:3d}% {done}/{self.total} records")
        self.stream.flush()

    def finish(self) -> None:
        if self.enabled and self.shown >= 0:
            self.stream.write("\n")
            self.stream.flush()


@dataclass
class CopyResult:
    table: str
    records: int  # records read from the dataset
    notes: int
    dictionary: int
    header_records: int  # records the dataset's header counts
    bad: int = 0  # records kept undecoded in <table>_bad


class CopyError(Exception):
    pass


def copy(dataset_name: str, database: Union[str, sqlite3.Connection], table: Optional[str] = None,
         currency: str = "text", replace: bool = False, mode: str = "r",
         progress: Optional[bool] = False, ignore_header_count: bool = False,
         keep_bad: bool = False) -> CopyResult:
    """Copies a dataset into an SQLite database (a path or an open connection).

    `mode` is the dataset's open mode ("r", or "shared-read" to let others
    go on writing); `progress` draws a bar on standard error (None: when it
    is a terminal). The table's rows must be the records read, and those the
    number the dataset's header counts; an old dataset whose header count is
    wrong is copied all the same with `ignore_header_count` (the result
    tells both numbers). A record whose bytes do not follow the definitions
    stops the copy, or with `keep_bad` goes to the table <table>_bad (key,
    packed bytes, the library's status for them, the reason).
    """
    if currency not in ("text", "integer"):
        raise ValueError(f"currency is 'text' or 'integer', not {currency!r}")
    table = table or default_table(dataset_name)
    own = not isinstance(database, sqlite3.Connection)
    db = database if isinstance(database, sqlite3.Connection) else sqlite3.connect(database)
    try:
        with _dataset.open(dataset_name, mode) as ds:
            layout = ds.layout
            cols = columns(layout, currency)
            expected = len(ds)
            names = [table, f"{table}_notes", f"{table}_dictionary"] + ([f"{table}_bad"] if keep_bad else [])
            with db:
                # One transaction for everything, the tables' creation included
                # (which the sqlite3 module would otherwise commit at once).
                if not db.in_transaction:
                    db.execute("BEGIN")
                for name in names:
                    exists = db.execute("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?", (name,)).fetchone()
                    if exists and not replace:
                        raise CopyError(f"the database has a table {name!r} already (--replace drops it)")
                    db.execute(f"DROP TABLE IF EXISTS {quote(name)}")
                column_sql = ", ".join(f"{quote(c.name)} {c.sql_type}" for c in cols)
                db.execute(f"CREATE TABLE {quote(table)} (key TEXT NOT NULL PRIMARY KEY COLLATE NOCASE, {column_sql})")
                for number, _length in layout.secondary_keys:
                    db.execute(f"CREATE INDEX {quote(f'{table}_f{number}')} ON {quote(table)} "
                               f"({quote(f'f{number}')} COLLATE NOCASE)")
                for name in names[1:3]:
                    db.execute(f"CREATE TABLE {quote(name)} (name TEXT NOT NULL PRIMARY KEY COLLATE NOCASE, value)")
                if keep_bad:
                    db.execute(f"CREATE TABLE {quote(names[3])} (key TEXT NOT NULL PRIMARY KEY COLLATE NOCASE, "
                               "packed BLOB, status INTEGER, reason TEXT)")
                insert = (f"INSERT INTO {quote(table)} VALUES ({', '.join('?' * (len(cols) + 1))})")
                bar = Progress(expected, sys.stderr, enabled=progress)
                copied = 0
                bad: List[Sequence[SqlValue]] = []
                batch: List[Sequence[SqlValue]] = []
                for key, _primary, packed in ds.packed_items():
                    copied += 1
                    try:
                        record = layout.decode(packed, key=key)
                    except errors.Error as failure:
                        if not keep_bad:
                            raise CopyError(f"the record {key!r} does not follow the definitions "
                                            f"({failure}); --keep-bad copies such records to {table}_bad") from failure
                        bad.append((text_or_blob(key), packed, failure.code, str(failure)))
                        continue
                    batch.append([text_or_blob(key)] + row_values(record, layout, currency))
                    if len(batch) >= 1000:
                        db.executemany(insert, batch)
                        batch.clear()
                        bar.update(copied)
                db.executemany(insert, batch)
                if keep_bad:
                    db.executemany(f"INSERT INTO {quote(names[3])} VALUES (?, ?, ?, ?)", bad)
                bar.update(copied)
                bar.finish()
                notes = [(text_or_blob(n), text_or_blob(v)) for n, v in ds.notes.items()]
                db.executemany(f"INSERT INTO {quote(names[1])} VALUES (?, ?)", notes)
                entries = [(text_or_blob(n), text_or_blob(v)) for n, v in ds.dictionary.items()]
                db.executemany(f"INSERT INTO {quote(names[2])} VALUES (?, ?)", entries)
                (rows,) = db.execute(f"SELECT count(*) FROM {quote(table)}").fetchone()
                if rows + len(bad) != copied or (copied != expected and not ignore_header_count):
                    raise CopyError(f"row count check failed: {rows} rows in {table!r} and {len(bad)} kept "
                                    f"undecoded, {copied} records read, {expected} records counted by the "
                                    "dataset's header")
        return CopyResult(table, copied, len(notes), len(entries), expected, len(bad))
    finally:
        if own:
            db.close()


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(
        prog="korbase-to-sqlite",
        description="Copies a KORBASE dataset (records, notes, dictionary) into an SQLite database.")
    parser.add_argument("dataset", help="the dataset's name (as given to create)")
    parser.add_argument("database", help="the SQLite database file (created when missing)")
    parser.add_argument("--table", help="the table's name (default: the dataset's file name)")
    parser.add_argument("--currency", choices=("text", "integer"), default="text",
                        help="Currency as exact decimal TEXT (default) or INTEGER ten-thousandths")
    parser.add_argument("--replace", action="store_true", help="drop tables of the same names first")
    parser.add_argument("--shared", action="store_true",
                        help="open the dataset in shared-read mode, so others may go on writing it")
    parser.add_argument("--no-progress", action="store_true", help="draw no progress bar")
    parser.add_argument("--keep-bad", action="store_true",
                        help="copy records that do not follow the definitions to <table>_bad instead of stopping")
    parser.add_argument("--ignore-header-count", action="store_true",
                        help="copy even when the dataset's header counts other than the records found")
    args = parser.parse_args(argv)
    try:
        result = copy(args.dataset, args.database, table=args.table, currency=args.currency,
                      replace=args.replace, mode="shared-read" if args.shared else "r",
                      progress=False if args.no_progress else None,
                      ignore_header_count=args.ignore_header_count, keep_bad=args.keep_bad)
    except (errors.Error, CopyError, sqlite3.Error) as failure:
        print(f"korbase-to-sqlite: {failure}", file=sys.stderr)
        return 1
    if result.bad:
        print(f"korbase-to-sqlite: warning: {result.bad} records do not follow the definitions; they are in "
              f"table {result.table + '_bad'!r}", file=sys.stderr)
    if result.header_records != result.records:
        print(f"korbase-to-sqlite: warning: the dataset's header counts {result.header_records} records, "
              f"{result.records} were found and copied", file=sys.stderr)
    print(f"copied {result.records - result.bad} records, {result.notes} notes and {result.dictionary} dictionary "
          f"entries into table {result.table!r} of {args.database}; row count checked")
    return 0


if __name__ == "__main__":
    sys.exit(main())
