"""The package's annotations hold: mypy --strict finds nothing."""

from __future__ import annotations

import subprocess
import sys

import pytest

from conftest import PACKAGE_ROOT


def test_the_package_type_checks(tmp_path):
    pytest.importorskip("mypy", reason="Debian's mypy is not installed")
    done = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path), "korbase"],
                          cwd=PACKAGE_ROOT, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
