"""Strings and records are freed exactly once: 10^5 operations leave the
process's heap and resident memory where they were after a warm-up."""

from __future__ import annotations

import json

from conftest import run_python

PROGRAM = r"""
import ctypes, gc, json, sys
import korbase

class MallInfo2(ctypes.Structure):
    _fields_ = [(n, ctypes.c_size_t) for n in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks", "keepcost")]

libc = ctypes.CDLL(None)
libc.mallinfo2.restype = MallInfo2

def heap():
    gc.collect()
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd

def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096

name = sys.argv[1]
korbase.create(name, "$,X8$,%,@", key_length=8, group_size=2048)
operations = 0

def work(ds, rounds):
    global operations
    for n in range(rounds):
        key = "K%05d" % (n % 500)
        ds[key] = ["text %d" % n, "T%d" % (n % 7), n % 1000, n]       # store
        ds[key]                                                          # read
        ds.get("none")                                                   # read a missing key
        key in ds                                                        # look up
        for _ in ds.items(prefix="K001", stop="K0015"):                  # a short walk
            break
        next(ds.find("T3"), None)                                        # secondary find
        ds.notes["n%d" % (n % 3)] = "note %d" % n                        # note write
        ds.notes["n0"]                                                   # note read
        ds.dictionary["d%d" % (n % 5)] = b"x" * (n % 300)                # dictionary write
        ds.dictionary.get("d1")                                          # dictionary read
        ds.info()                                                        # information
        with ds.lock(key):                                               # lock and unlock
            pass
        try:
            ds.add(key, ["a", "b", 1, 1])                                # a refused add
        except korbase.RecordExists:
            pass
        operations += 14

with korbase.open(name, "shared-update") as ds:
    work(ds, 1500)
    before = (heap(), resident())
    work(ds, 6000)
    after = (heap(), resident())
print(json.dumps({"operations": operations, "before": before, "after": after}))
"""


def test_no_leak_over_a_hundred_thousand_operations(tmp_path):
    done = run_python(PROGRAM, str(tmp_path / "LEAK"), timeout=300)
    assert done.returncode == 0, done.stderr
    figures = json.loads(done.stdout)
    assert figures["operations"] >= 100_000
    (heap_before, rss_before), (heap_after, rss_after) = figures["before"], figures["after"]
    # One leaked string per operation would be several megabytes here.
    assert heap_after - heap_before < 256 * 1024, figures
    assert rss_after - rss_before < 1024 * 1024, figures
