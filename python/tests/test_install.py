"""The package installs with pip (no build isolation: setuptools comes from
the system) and finds the library in each of its places."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import PACKAGE_ROOT

FIND = "import korbase, sys; korbase.create(sys.argv[1], '$', key_length=8); print(korbase.open(sys.argv[1]).info().records)"


@pytest.fixture(scope="module")
def installed(tmp_path_factory) -> Path:
    work = tmp_path_factory.mktemp("install")
    source = work / "source"
    shutil.copytree(PACKAGE_ROOT, source, ignore=shutil.ignore_patterns("tests", "build", "*.egg-info", "__pycache__"))
    target = work / "target"
    done = subprocess.run([sys.executable, "-m", "pip", "install", "--no-build-isolation", "--no-deps", "--no-index",
                           "--target", str(target), str(source)], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    return target


def run_installed(target: Path, code: str, *arguments: str, **env_changes):
    env = {k: v for k, v in os.environ.items() if k not in ("KORBASE_LIB", "PYTHONPATH", "LD_LIBRARY_PATH")}
    env["PYTHONPATH"] = str(target)
    env.update(env_changes)
    return subprocess.run([sys.executable, "-c", code, *arguments], capture_output=True, text=True, env=env,
                          cwd=target.parent, timeout=60)


def test_console_script_is_installed(installed):
    script = installed / "bin" / "korbase-to-sqlite"
    env = dict(os.environ, PYTHONPATH=str(installed))
    done = subprocess.run([sys.executable, str(script), "--help"], capture_output=True, text=True, env=env, timeout=60)
    assert done.returncode == 0 and "SQLite" in done.stdout
    assert (installed / "korbase" / "py.typed").exists()


def test_library_found_through_the_environment(installed, tmp_path):
    done = run_installed(installed, FIND, str(tmp_path / "A"), KORBASE_LIB=os.environ["KORBASE_LIB"])
    assert done.returncode == 0 and done.stdout.strip() == "0", done.stderr


def test_library_found_through_its_folder(installed, tmp_path):
    done = run_installed(installed, FIND, str(tmp_path / "A"), KORBASE_LIB=os.path.dirname(os.environ["KORBASE_LIB"]))
    assert done.returncode == 0 and done.stdout.strip() == "0", done.stderr


def test_library_found_on_the_system_path(installed, tmp_path):
    done = run_installed(installed, FIND, str(tmp_path / "A"), LD_LIBRARY_PATH=os.path.dirname(os.environ["KORBASE_LIB"]))
    assert done.returncode == 0 and done.stdout.strip() == "0", done.stderr


def test_library_found_beside_the_package(installed, tmp_path):
    beside = installed / "korbase" / "libkorbase.so"
    shutil.copy(os.environ["KORBASE_LIB"], beside)
    try:
        done = run_installed(installed, FIND, str(tmp_path / "A"))
        assert done.returncode == 0 and done.stdout.strip() == "0", done.stderr
    finally:
        beside.unlink()


def test_a_missing_library_is_reported(installed, tmp_path):
    done = run_installed(installed, FIND, str(tmp_path / "A"), KORBASE_LIB=str(tmp_path / "nowhere.so"))
    assert done.returncode == 1 and "libkorbase.so not found" in done.stderr and "KORBASE_LIB" in done.stderr


def test_versions_agree():
    """The package, the header and the loaded library name one version."""
    import re

    import korbase

    header = (PACKAGE_ROOT.parent / "include" / "korbase.h").read_text()
    (from_header,) = re.findall(r'#define KORBASE_VERSION_STRING "([^"]+)"', header)
    assert korbase.__version__ == from_header == korbase.library_version()
    assert f'version = "{from_header}"' in (PACKAGE_ROOT / "pyproject.toml").read_text()
