"""Test setup: the package from this tree, the library and the tool from the build."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path
from typing import Callable

import pytest

PACKAGE_ROOT = Path(__file__).resolve().parents[1]
REPOSITORY = PACKAGE_ROOT.parent
BUILD = Path(os.environ.get("KORBASE_BUILD", REPOSITORY / "build"))

sys.path.insert(0, str(PACKAGE_ROOT))
os.environ.setdefault("KORBASE_LIB", str(BUILD / "libkorbase.so"))
os.environ.setdefault("KORBASE_TOOL", str(BUILD / "tools" / "korbase"))


def child_environment() -> dict:
    """The environment for Python child processes: this package and library."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(PACKAGE_ROOT)] + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p])
    return env


@pytest.fixture
def name(tmp_path: Path) -> str:
    """A dataset name in a fresh folder."""
    return str(tmp_path / "DATA")


@pytest.fixture
def tool() -> Callable[..., subprocess.CompletedProcess]:
    """Runs the korbase command-line tool and returns its completed process."""
    path = os.environ["KORBASE_TOOL"]
    if not os.access(path, os.X_OK):
        pytest.fail(f"the korbase tool is not built at {path} (set KORBASE_TOOL)")

    def run(*arguments: str, check: bool = True) -> subprocess.CompletedProcess:
        done = subprocess.run([path, *arguments], capture_output=True, text=True, timeout=60)
        if check and done.returncode != 0:
            raise AssertionError(f"korbase {' '.join(arguments)} failed ({done.returncode}): {done.stderr}")
        return done

    return run


def run_python(code: str, *arguments: str, timeout: float = 120) -> subprocess.CompletedProcess:
    """Runs a Python program in a child process with this package importable."""
    return subprocess.run([sys.executable, "-c", code, *arguments], capture_output=True, text=True,
                          env=child_environment(), timeout=timeout)
