"""Sharing a dataset with other processes: the korbase tool in shared-update
mode beside this one, Python processes counting under a key lock, and a
walk in shared-read mode while another process writes."""

from __future__ import annotations

import json
import subprocess
import sys
from decimal import Decimal

import pytest

import korbase
from korbase.keys import fold
from conftest import child_environment


def test_python_and_the_tool_share_a_dataset(name, tool):
    korbase.create(name, "$,X12$,%,@", key_length=8, group_size=1024)
    with korbase.open(name, "shared-update") as ds:
        for n in range(50):
            ds[f"P{n:03d}"] = [f"python {n}", "Lyon" if n % 2 else "Oslo", n, Decimal(n) / 4]
        ds.notes["owner"] = "python"
        # The tool opens the dataset in shared-update mode while it stays open here.
        tool("put", name, "T001", "tool record", "Oslo", "7", "1.2345")
        tool("put", name, "P001", "replaced by the tool", "Rome", "1", "0")
        got = json.loads(tool("get", name, "p002").stdout)
        assert got["key"] == "P002" and got["fields"] == ["python 2", "Oslo", 2, "0.5000"]
        assert "owner" in tool("notes", "list", name).stdout
        # This process sees the tool's changes at once.
        assert ds["t001"] == (b"tool record", b"Oslo", 7, Decimal("1.2345"))
        assert ds["P001"][:2] == (b"replaced by the tool", b"Rome")
        assert len(ds) == 51
        assert [r.key for r in ds.find("oslo")] == [f"P{n:03d}".encode() for n in range(0, 50, 2)] + [b"T001"]
        assert list(ds.keys(index=2, prefix="R")) == [b"Rome"]
        ds["P003"] = ["changed here", "Oslo", 3, 0]
        tool("delete", name, "P004")
        assert "P004" not in ds
        # Nobody can delete the files while a process has the dataset open.
        assert tool("kill", name, check=False).returncode == 1
        dump = tool("dump", name, "--format", "jsonl").stdout
    records = [json.loads(line) for line in dump.splitlines() if '"record"' in line]
    assert len(records) == 50 and {"key": "P003", "fields": ["changed here", "Oslo", 3, "0.0000"]}.items() <= \
        next(r for r in records if r["key"] == "P003").items()


def test_an_exclusive_open_keeps_the_tool_out(name, tool):
    korbase.create(name, "$", key_length=8)
    with korbase.open(name, "exclusive") as ds:
        ds["k"] = ["x"]
        done = tool("get", name, "k", check=False)
        assert done.returncode == 1 and "KOR_ACCESS_DENIED" in done.stderr
    assert json.loads(tool("get", name, "k").stdout)["fields"] == ["x"]


COUNTER = r"""
import sys, korbase
with korbase.open(sys.argv[1], "shared-update") as ds:
    print("ready", flush=True)
    sys.stdin.readline()
    for _ in range(int(sys.argv[2])):
        with ds.lock("counter", timeout=60):
            value = ds["counter"][0]
            ds["counter"] = [value + 1]
"""


def test_two_python_processes_count_under_a_key_lock(name):
    korbase.create(name, "&", key_length=8)
    with korbase.open(name, "exclusive") as ds:
        ds["counter"] = [0]
    rounds = 300
    children = [subprocess.Popen([sys.executable, "-c", COUNTER, name, str(rounds)], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=child_environment())
                for _ in range(2)]
    try:
        for child in children:
            assert child.stdout.readline().strip() == "ready"
        for child in children:  # both start counting at once
            child.stdin.write("go\n")
            child.stdin.flush()
        for child in children:
            _out, err = child.communicate(timeout=120)
            assert child.returncode == 0, err
    finally:
        for child in children:
            if child.poll() is None:
                child.kill()
    with korbase.open(name) as ds:
        assert ds["counter"][0] == 2 * rounds


WRITER = r"""
import sys, korbase
with korbase.open(sys.argv[1], "shared-update") as ds:
    print("ready", flush=True)
    n = 0
    while sys.stdin.readline().strip() == "more":
        for _ in range(40):
            ds["S%05dM" % (n * 7 % 5000)] = ["moving", n]  # new records among the steady ones
            old = "S%05dM" % ((n - 20) * 7 % 5000)
            if n >= 20 and old in ds:
                del ds[old]
            n += 1
        print("done", flush=True)
"""


@pytest.mark.parametrize("reverse", [False, True])
def test_a_walk_while_another_process_writes(name, reverse):
    """Records come and go under a walk in shared-read mode: the walk gives
    each key once, in order, and every record that stays all along."""
    korbase.create(name, "$,%", key_length=8, group_size=1024)
    steady = [f"S{n:05d}".encode() for n in range(0, 5000, 5)]
    with korbase.open(name, "exclusive") as ds:
        for key in steady:
            ds[key] = ["steady", 0]
    writer = subprocess.Popen([sys.executable, "-c", WRITER, name], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, env=child_environment())
    try:
        assert writer.stdout.readline().strip() == "ready"
        walked = []
        with korbase.open(name, "shared-read") as ds:
            for count, key in enumerate(ds.keys(reverse=reverse)):
                walked.append(key)
                if count % 25 == 0:  # let the writer change the dataset under the walk
                    writer.stdin.write("more\n")
                    writer.stdin.flush()
                    assert writer.stdout.readline().strip() == "done"
        writer.stdin.write("stop\n")
        writer.stdin.flush()
        _out, err = writer.communicate(timeout=60)
        assert writer.returncode == 0, err
    finally:
        if writer.poll() is None:
            writer.kill()
    order = sorted(walked, key=fold) if not reverse else sorted(walked, key=fold, reverse=True)
    assert walked == order and len(set(walked)) == len(walked)
    assert [k for k in walked if len(k) == 6] == (steady[::-1] if reverse else steady)
    assert any(k.endswith(b"M") for k in walked)
