#!/usr/bin/env bash
# The Python module as a user installs it: a wheel built from python/ offline with
# Debian's tools (python3-build, or pip's own build), installed into a venv made with
# --system-site-packages (msgpack is Debian's: PyPI is out of reach here), and the
# module's tests run there by the venv's interpreter, away from the source tree. They
# run a second time on msgpack's pure-Python implementation (MSGPACK_PUREPYTHON=1).
# PRIVHELPER_TEST_SOCKET and PRIVHELPER_REFUSING_SOCKET, when set, reach the tests
# (the end-to-end suite sets them). Exit 77 (skipped) when a tool is missing.
#   bash tests/python/wheel_test.sh VERSION
set -euo pipefail
version=$1
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
python=/usr/bin/python3
for module in venv ensurepip setuptools wheel build msgpack; do
  if ! (cd / && "$python" -c "import $module" 2>/dev/null); then
    echo "wheel_test: skipped: $python lacks the module $module (bash scripts/bootstrap.sh installs it)"
    exit 77
  fi
done
work=$(mktemp -d /tmp/privhelper-wheel-XXXXXX)
trap 'rm -rf "$work"' EXIT
cp -r "$source_dir/python" "$work/src"
mkdir "$work/tests" "$work/fixtures"
cp "$source_dir/tests/python/test_privhelper.py" "$work/tests/"
cp "$source_dir/tests/fixtures/escape_cases.json" "$work/fixtures/"

step() {  # step NAME COMMAND...: its output only when it fails
  local name=$1
  shift
  if ! "$@" >"$work/$name.log" 2>&1; then
    echo "wheel_test: $name failed: $*"
    cat "$work/$name.log"
    exit 1
  fi
}
step build "$python" -m build --no-isolation --wheel --outdir "$work/dist" "$work/src"
step pip-wheel "$python" -m pip wheel --no-build-isolation --no-deps --no-index -w "$work/pip-dist" "$work/src"
wheel=$work/dist/privhelper-$version-py3-none-any.whl
if [ ! -f "$wheel" ]; then
  echo "wheel_test: no $(basename "$wheel"); built: $(ls "$work/dist")"
  exit 1
fi
step venv "$python" -m venv --system-site-packages "$work/venv"
step install "$work/venv/bin/python" -m pip install --no-index --no-deps "$wheel"
cd "$work/tests"
venv_python=$work/venv/bin/python
"$venv_python" -c 'import privhelper, sys
assert privhelper.__file__.startswith(sys.prefix), privhelper.__file__
print("wheel_test: privhelper %s from %s" % (privhelper.__version__, privhelper.__file__))'
echo "wheel_test: the module's tests, msgpack's compiled implementation"
PRIVHELPER_EXPECTED_VERSION=$version "$venv_python" -m unittest test_privhelper
echo "wheel_test: the module's tests, msgpack's pure-Python implementation"
MSGPACK_PUREPYTHON=1 PRIVHELPER_EXPECTED_VERSION=$version "$venv_python" -m unittest test_privhelper
