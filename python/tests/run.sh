#!/usr/bin/env bash
# Runs the Python package's tests against a build folder:
#   python/tests/run.sh BUILD [pytest arguments...]
# with Debian's python3 (or PYTHON), installing python3-pytest,
# python3-setuptools, python3-pip, mypy and the standard library's test suite
# (the generic dbm cases come from it) from Debian's packages when missing.
set -euo pipefail
build=$(cd "${1:?usage: run.sh BUILD [pytest arguments]}" && pwd)
shift
python=${PYTHON:-/usr/bin/python3}
package=$(cd "$(dirname "$0")/.." && pwd)
version=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
missing=()
"$python" -c 'import pytest' 2>/dev/null || missing+=(python3-pytest)
"$python" -c 'import setuptools' 2>/dev/null || missing+=(python3-setuptools)
"$python" -m pip --version >/dev/null 2>&1 || missing+=(python3-pip)
"$python" -c 'import mypy' 2>/dev/null || missing+=(mypy)
"$python" -c 'import test.test_dbm' 2>/dev/null || missing+=("libpython$version-testsuite")
if ((${#missing[@]})); then
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
fi
export KORBASE_LIB="$build/libkorbase.so" KORBASE_TOOL="$build/tools/korbase" PYTHONDONTWRITEBYTECODE=1
cd "$package"
exec "$python" -m pytest -q -p no:cacheprovider --basetemp="$build/python-tests" tests "$@"
