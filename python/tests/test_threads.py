"""Python threads: each Dataset object is one thread's at a time, and
threads working on datasets of their own never wait for one another."""

from __future__ import annotations

import fcntl
import os
import struct
import threading

import korbase


def _make(path: str) -> str:
    korbase.create(path, "$,X12$", key_length=12, group_size=1024)
    return path


def test_a_call_waiting_in_the_library_holds_up_no_other_dataset(tmp_path):
    waiting = _make(str(tmp_path / "WAIT"))
    free = _make(str(tmp_path / "FREE"))
    done_waiting = threading.Event()
    failures: list = []

    def put_on_the_held_dataset(ds: korbase.Dataset) -> None:
        try:
            ds["w"] = ["after the release", "x"]
        except BaseException as failure:  # reported by the main thread
            failures.append(failure)
        finally:
            done_waiting.set()

    with korbase.open(waiting, "shared-update") as held, korbase.open(free, "shared-update") as other:
        with open(korbase.files(waiting)["lock"], "r+b") as lock_file:
            # Byte 0 is the map lock's last rung: while this process holds it
            # through its own descriptor, the put below waits in the library.
            hold = struct.pack("hhxxxxqqixxxx", fcntl.F_WRLCK, os.SEEK_SET, 0, 1, 0)
            fcntl.fcntl(lock_file, fcntl.F_OFD_SETLK, hold)
            writer = threading.Thread(target=put_on_the_held_dataset, args=(held,))
            writer.start()
            counted: list = []

            def work_on_the_other() -> None:
                for n in range(200):
                    other[f"k{n}"] = [f"record {n}", "y"]
                counted.append(len(other))

            # Work on the other dataset finishes while the put still waits
            # (bounded: a thread that waited for the put would never end).
            worker = threading.Thread(target=work_on_the_other)
            worker.start()
            worker.join(60)
            finished_first = not worker.is_alive() and not done_waiting.is_set()
            release = struct.pack("hhxxxxqqixxxx", fcntl.F_UNLCK, os.SEEK_SET, 0, 1, 0)
            fcntl.fcntl(lock_file, fcntl.F_OFD_SETLK, release)
            worker.join(60)
            assert finished_first and counted == [200]
        writer.join(60)
        assert done_waiting.is_set() and not failures, failures
        assert held["w"][0] == b"after the release"


def test_threads_sharing_one_dataset_take_turns(tmp_path):
    path = _make(str(tmp_path / "SHARED"))
    failures: list = []
    with korbase.open(path, "exclusive") as ds:
        def work(t: int) -> None:
            try:
                for n in range(150):
                    ds[f"t{t}-{n}"] = [f"thread {t}", f"n{n}"]
                    assert ds[f"t{t}-{n}"][0] == f"thread {t}".encode()
                    # A whole walk while the others write: every step in order.
                    if n % 50 == 0:
                        seen = list(ds.keys())
                        assert seen == sorted(seen, key=bytes.upper)
            except BaseException as failure:
                failures.append(failure)

        threads = [threading.Thread(target=work, args=(t,)) for t in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(120)
        assert not failures, failures
        assert len(ds) == 600
        # The dictionary's walk holds the dataset across its steps.
        for n in range(20):
            ds.dictionary[f"name{n}"] = b"x"
        names: list = []
        walkers = [threading.Thread(target=lambda: names.append(ds.dictionary.names())) for _ in range(3)]
        for walker in walkers:
            walker.start()
        for walker in walkers:
            walker.join(60)
        assert len(names) == 3 and all(len(listed) == 20 for listed in names)
