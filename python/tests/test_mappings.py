"""Notes and the dictionary as mutable mappings; the dataset as one."""

from __future__ import annotations

import pytest

import korbase


@pytest.fixture
def ds(name):
    korbase.create(name, "$,%", key_length=16)
    with korbase.open(name, "exclusive") as opened:
        yield opened


def test_notes_behave_as_a_mapping(ds):
    notes = ds.notes
    assert len(notes) == 0 and list(notes) == []  # the key definitions are not a note
    notes["Red"] = b"1"
    notes["Green"] = "grün"
    notes["Blue"] = b"\x00\xff"
    assert notes["RED"] == b"1" and notes["green"] == "grün".encode() and notes["blue"] == b"\x00\xff"
    del notes["GREEN"]
    notes["Green"] = b"2"
    assert list(notes) == [b"Red", b"Blue", b"Green"]  # in the order first written
    notes["red"] = b"one"  # replaces, keeps the name as first written
    assert dict(notes) == {b"Red": b"one", b"Blue": b"\x00\xff", b"Green": b"2"}
    assert "RED" in notes and "purple" not in notes and 5 not in notes and "x" * 300 not in notes
    assert notes.get("purple", b"-") == b"-"
    assert notes.pop("Blue") == b"\x00\xff" and len(notes) == 2
    notes.update({"  a   b  ": b"squeezed"})
    assert notes["a b"] == b"squeezed" and b"a b" in list(notes)


@pytest.mark.parametrize("action,error,code", [
    (lambda n: n["missing"], KeyError, 1),
    (lambda n: n.__delitem__("missing"), KeyError, 1),
    (lambda n: n.__setitem__("x" * 256, b"v"), korbase.BadParameter, 7),
    (lambda n: n.__setitem__("x", b"v" * 256), korbase.BadParameter, 7),
    (lambda n: n.__setitem__("   ", b"v"), korbase.BadParameter, 7),
    (lambda n: n.__setitem__(b"\x04\x0f\x0e\x17", b"v"), korbase.BadParameter, 7),
    (lambda n: n[b"\x04\x0f\x0e\x17"], KeyError, 1),
    (lambda n: n.__setitem__("a,b", b"v"), ValueError, None),
])
def test_notes_refuse_what_the_library_refuses(ds, action, error, code):
    with pytest.raises(error) as caught:
        action(ds.notes)
    assert getattr(caught.value, "code", None) == code


def test_notes_are_refused_when_the_area_is_full_and_persist(name):
    korbase.create(name, "$", key_length=8)
    with korbase.open(name, "exclusive") as ds:
        with pytest.raises(ValueError):
            ds.notes["empty"] = b""
        count = 0
        with pytest.raises(korbase.NoRoom) as caught:
            while True:
                ds.notes[f"n{count}"] = b"v" * 200
                count += 1
        assert caught.value.code == 10 and count == 4
        free = ds.info().free_note_bytes
    with korbase.open(name) as ds:
        assert len(ds.notes) == 4 and ds.notes["N3"] == b"v" * 200
        assert ds.info().free_note_bytes == free


def test_dictionary_behaves_as_a_mapping(ds):
    d = ds.dictionary
    assert len(d) == 0
    d["Beta"] = b"b"
    d["alpha"] = b""
    d["Gamma"] = b"g" * 60000  # longer than a group: stored in pieces
    d[" alpha"] = b"spaced"  # names are not trimmed
    assert list(d) == [b" alpha", b"alpha", b"Beta", b"Gamma"]  # name order, letter case ignored
    assert d["ALPHA"] == b"" and d["gamma"] == b"g" * 60000 and d[" alpha"] == b"spaced"
    d["ALPHA"] = b"a"  # replaces, and the name takes the new letter case
    assert b"ALPHA" in list(d) and d["alpha"] == b"a"
    del d["beta"]
    assert "Beta" not in d and len(d) == 3 and "n" * 300 not in d
    with pytest.raises(KeyError):
        d["beta"]
    with pytest.raises(KeyError):
        del d["beta"]
    ds["rec"] = [b"x", 1]  # records and dictionary entries share the index
    assert len(ds) == 1 and len(d) == 3 and list(ds) == [b"rec"]


def test_dictionary_refused_when_read_only(name):
    korbase.create(name, "$", key_length=8)
    with korbase.open(name, "exclusive") as ds:
        ds.dictionary["kept"] = b"1"
    with korbase.open(name) as ds:
        assert dict(ds.dictionary) == {b"kept": b"1"}
        for action in (lambda: ds.dictionary.__setitem__("x", b"1"), lambda: ds.dictionary.__delitem__("kept")):
            with pytest.raises(korbase.AccessDenied) as caught:
                action()
            assert caught.value.code == 3


def test_dataset_mapping_methods(ds):
    ds["a"] = ["one", 1]
    ds.add("b", ["two", 2])
    ds.replace("A", ["uno", 1])
    assert len(ds) == 2 and ds["a"] == (b"uno", 1) and ds["A"].key == b"A"  # the new letter case
    assert ds.setdefault("c", ["three", 3]) == ["three", 3] and ds["c"][0] == b"three"
    assert ds.pop("b")[0] == b"two" and "b" not in ds
    ds.update({"d": ["four", 4]})
    assert sorted(ds) == [b"A", b"c", b"d"]
    info = ds.info()
    assert info.records == 3 and info.key_length == 16 and info.definitions == "$,%"
    assert ds.get("x" * 40) is None and "x" * 40 not in ds  # longer than any key
    ds.clear()
    assert len(ds) == 0 and list(ds.items()) == []


def test_threads_with_datasets_of_their_own(tmp_path):
    """Every call goes through one lock: threads may share the package."""
    import threading

    failures = []

    def work(number):
        try:
            name = str(tmp_path / f"T{number}")
            korbase.create(name, "$,%", key_length=8)
            with korbase.open(name, "exclusive") as ds:
                for n in range(1500):
                    ds[f"k{n}"] = [f"thread {number}", n]
                    ds.notes["last"] = b"%d" % n
                assert len(ds) == 1500 and ds["k77"] == (b"thread %d" % number, 77)
                assert sum(r[1] for r in ds.values()) == sum(range(1500))
        except BaseException as failure:  # reported by the main thread
            failures.append(failure)

    threads = [threading.Thread(target=work, args=(n,)) for n in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []


def _records_on_disk(name):
    with open(korbase.files(name)["map"], "rb") as f:
        f.seek(1064)  # the header's count of records
        return int.from_bytes(f.read(4), "little")


@pytest.mark.parametrize("mode,flushes", [("exclusive", True), ("shared-update", True), ("r", False),
                                          ("shared-read", False)])
def test_flush(name, mode, flushes):
    korbase.create(name, "$", key_length=8)
    with korbase.open(name, mode) as ds:
        if not flushes:
            with pytest.raises(korbase.AccessDenied):
                ds.flush()
            return
        for n in range(5):
            ds[f"k{n}"] = ["x"]
        ds.flush()
        # What the header says is on disk now, with the dataset still open.
        assert _records_on_disk(name) == 5


def test_a_dataset_dropped_unclosed_is_closed(name):
    import gc

    korbase.create(name, "$", key_length=8)
    gc.disable()  # no cycle collector: the last reference going closes it
    try:
        ds = korbase.open(name, "exclusive")
        ds.notes["kept"] = b"1"
        ds["k"] = ["v"]
        del ds
        with korbase.open(name, "exclusive") as again:
            assert dict(again.notes) == {b"kept": b"1"} and again["k"] == (b"v",)
    finally:
        gc.enable()


def test_info_of_a_new_dataset(name):
    korbase.create(name, "%,X10$", key_length=20, group_size=2048, groups=10)
    with korbase.open(name) as ds:
        info = ds.info()
    assert (info.records, info.groups, info.spare_groups, info.key_length, info.group_size, info.initial_groups,
            info.create_options, info.definitions) == (0, 1, 9, 20, 2048, 10, 0, "%,X10$")
    assert info.has_first_key_file and 0 < info.free_note_bytes < 1012
