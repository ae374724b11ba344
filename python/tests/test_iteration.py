"""Walks in the order of each key, forward and backward, with ranges and
prefixes, checked against a model of the library's key order."""

from __future__ import annotations

import random
from typing import Dict, List, Tuple

import pytest

import korbase
from korbase.keys import fold, normalize

DEFINITIONS = "%,X6$,$"
TOWNS = [b"Paris", b"paris", b"Rome", b"Roma", b"KEY_A", b"KEYA", b"KEY{", b"KEYZ", b"\xc4rhus", b"", b"Ab", b"ab c"]


def make_records(count: int = 400) -> Dict[bytes, List]:
    chooser = random.Random(7)
    records: Dict[bytes, List] = {}
    while len(records) < count:
        number = chooser.randrange(100000)
        key = (b"K" if number % 3 else b"k") + b"%05d" % number
        if number % 11 == 0:
            key = b"Key_" + key
        records[key] = [number % 1000, chooser.choice(TOWNS), b"x" * chooser.randrange(50)]
    return records


@pytest.fixture(scope="module")
def filled(tmp_path_factory) -> Tuple[str, Dict[bytes, List]]:
    name = str(tmp_path_factory.mktemp("walk") / "WALK")
    records = make_records()
    korbase.create(name, DEFINITIONS, key_length=12, group_size=1024, groups=4)
    with korbase.open(name, "exclusive") as ds:
        for key, values in records.items():
            ds[key] = values
    return name, records


def model(records: Dict[bytes, List], index: int) -> List[Tuple[bytes, bytes]]:
    """(key found, primary key) of every entry of a key, in the library's order."""
    if index == 0:
        entries = [(k, k) for k in records]
    else:
        entries = [(normalize(v[1]), k) for k, v in records.items() if normalize(v[1])]
    return sorted(entries, key=lambda e: (fold(e[0]), fold(e[1])))


def expect(entries, start=None, stop=None, prefix=None, reverse=False):
    def keep(found: bytes) -> bool:
        f = fold(found)
        return ((start is None or f >= fold(normalize(start))) and (stop is None or f < fold(normalize(stop)))
                and (prefix is None or f.startswith(fold(normalize(prefix)))))
    chosen = [e for e in entries if keep(e[0])]
    return chosen[::-1] if reverse else chosen


WALKS = [
    dict(),
    dict(reverse=True),
    dict(start=b"k3"),
    dict(start=b"K3", reverse=True),
    dict(stop=b"K5"),
    dict(stop=b"k5", reverse=True),
    dict(start=b"K20000", stop=b"k40000"),
    dict(start=b"K20000", stop=b"k40000", reverse=True),
    dict(prefix=b"key_"),
    dict(prefix=b"KEY_", reverse=True),
    dict(prefix=b"k1", start=b"K15"),
    dict(prefix=b"k1", stop=b"K15", reverse=True),
    dict(start=b"K12345"),  # a key that may or may not be stored
    dict(start=b"zzz"),
    dict(stop=b"\x01"),
    dict(start=b"  k2   "),  # trimmed as the library trims keys
    dict(start=b"K" * 13),  # longer than the key length: the walk starts at the edge
]
SECONDARY_WALKS = [
    dict(),
    dict(reverse=True),
    dict(start=b"paris"),
    dict(start=b"PARIS", reverse=True),
    dict(stop=b"Roma"),
    dict(stop=b"roma", reverse=True),
    dict(prefix=b"key"),
    dict(prefix=b"KEY", reverse=True),
    dict(prefix=b"ro"),
    dict(start=b"key_", stop=b"keyz"),
    dict(start=b"key_", stop=b"KEYZ", reverse=True),
    dict(prefix=b"\xc4"),
    dict(prefix=b"@"),
    dict(start=b"zzzzzzz"),  # longer than the key's length
]


def walk(ds, index, **bounds):
    return [(found, record.key) for found, record in ds.items(index=index, **bounds)]


@pytest.mark.parametrize("bounds", WALKS, ids=[str(w) for w in WALKS])
def test_primary_key_walks(filled, bounds):
    name, records = filled
    with korbase.open(name) as ds:
        got = walk(ds, 0, **bounds)
        keys = list(ds.keys(**bounds))
    wanted = expect(model(records, 0), **bounds)
    assert got == wanted
    assert keys == [k for k, _ in wanted]


@pytest.mark.parametrize("bounds", SECONDARY_WALKS, ids=[str(w) for w in SECONDARY_WALKS])
def test_secondary_key_walks(filled, bounds):
    name, records = filled
    with korbase.open(name) as ds:
        got = walk(ds, 2, **bounds)
    assert got == expect(model(records, 2), **bounds)
    assert got or bounds.get("prefix") == b"@" or bounds.get("start") == b"zzzzzzz"


def test_records_of_a_walk_are_the_stored_ones(filled):
    name, records = filled
    with korbase.open(name) as ds:
        for found, record in ds.items(index=2, prefix=b"r"):
            assert list(record) == records[record.key]
            assert fold(found) == fold(normalize(records[record.key][1]))
        assert [r.key for r in ds.values(reverse=True)] == [k for k, _ in model(records, 0)][::-1]


def test_find_gives_every_record_with_a_value(filled):
    name, records = filled
    with korbase.open(name) as ds:
        for town in (b"PARIS", b"ab c", b"  AB   C ", b"KEY{", b"nowhere"):
            got = sorted(r.key for r in ds.find(town, index=2))
            assert got == sorted(k for k, v in records.items() if fold(normalize(v[1])) == fold(normalize(town)))


def test_other_calls_between_steps_do_not_disturb_a_walk(filled):
    """Reads by other keys move the dataset's one cursor and the keys' places;
    each walk carries on after the entry it gave last."""
    name, records = filled
    with korbase.open(name) as ds:
        primary = ds.items()
        by_town = ds.items(index=2, reverse=True)
        got_primary, got_town = [], []
        keys = list(records)
        for step in range(len(keys)):
            got_primary.append(next(primary)[0])
            ds.get(keys[(step * 7) % len(keys)])
            if step < len(model(records, 2)):
                found, record = next(by_town)
                got_town.append((found, record.key))
            list(ds.keys(index=2, start=b"Rom", stop=b"Romz"))
            ds.notes.get("x")
            len(ds.dictionary)
    assert got_primary == [k for k, _ in model(records, 0)]
    assert got_town == model(records, 2)[::-1]


@pytest.mark.parametrize("index,reverse", [(0, False), (0, True), (2, False), (2, True)])
def test_a_walk_survives_deleting_what_it_gave(tmp_path, index, reverse):
    name = str(tmp_path / "DEL")
    records = make_records(150)
    korbase.create(name, DEFINITIONS, key_length=12, group_size=1024)
    with korbase.open(name, "exclusive") as ds:
        for key, values in records.items():
            ds[key] = values
        given = []
        for found, record in ds.items(index=index, reverse=reverse):
            given.append((found, record.key))
            del ds[record.key]
            if len(given) % 10 == 0:
                ds[b"NEW%05d" % len(given)] = [1, b"", b""]  # behind the walk or beside it
        wanted = model(records, index)
        if index == 0:
            # Keys stored during the walk come later in the walk only when they
            # lie ahead of it.
            given = [g for g in given if not g[0].startswith(b"NEW")]
        assert given == (wanted[::-1] if reverse else wanted)
