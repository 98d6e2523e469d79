#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the repository the way a user does, in a fresh venv that also holds a pybind11 outside
# the pin (as an activated venv may): `pip wheel <repo>` (build isolation on) must take its own
# pinned pybind11 and make a wheel holding the module and the stubs. That wheel is then installed
# with the test extras (what `pip install "<repo>[test]"` does after the same build), and checked
# from outside the source tree: the module imports and works, the installed stubs match it
# (stubtest) and type-check real code. Everything lives in a temp dir removed on exit.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
here="$repo/tests/package"
python=${PYTHON:-python3}
tmp=$(mktemp -d "${TMPDIR:-/tmp}/lumo-package.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# The installed copy must be the one imported: nothing from a build tree.
unset PYTHONPATH PYTHONHOME
# No byte-compiling of what is installed (Python compiles what it imports): most of an install's time.
export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_INPUT=1 PIP_COMPILE=0

# Where ccache is installed, the build goes through it with the clone's cache, which the development
# build (`make module`) fills: the core, compiled alike, comes from there.
if command -v ccache >/dev/null; then
    export CMAKE_ARGS=-DCMAKE_CXX_COMPILER_LAUNCHER=ccache CCACHE_DIR="$repo/build-ccache"
fi

passed=0
failed=0
summary() { echo "package check: $passed passed, $failed failed"; }

# check NAME COMMAND...: runs the command with its output kept aside, shown only on failure, and
# says how long it took.
check() {
    local name=$1 log="$tmp/log" start=$SECONDS
    shift
    if "$@" >"$log" 2>&1; then
        passed=$((passed + 1))
        echo "ok      $name ($((SECONDS - start)) s)"
    else
        failed=$((failed + 1))
        echo "FAILED  $name ($((SECONDS - start)) s)"
        sed 's/^/    /' "$log"
    fi
}

venv="$tmp/venv"
py="$venv/bin/python"
run="$tmp/run"
mkdir -p "$run" "$tmp/wheels"
cp "$here/typed_ok.py" "$here/typed_bad.py" "$run/"
cd "$run"

# With a pybind11 outside the pin installed in the venv, as an activated venv has it: the build
# must still take its own. One build serves every check below.
build_wheel() {
    "$python" -m venv "$venv" &&
        "$py" -m pip install -q "pybind11>=3" &&
        PATH="$venv/bin:$PATH" "$py" -m pip wheel -q --no-deps -w "$tmp/wheels" "$repo" &&
        "$py" - "$tmp/wheels" <<'EOF'
import glob, sys, zipfile
wheels = glob.glob(sys.argv[1] + "/lumo-*.whl")
assert len(wheels) == 1, wheels
names = zipfile.ZipFile(wheels[0]).namelist()
print(wheels[0], *names, sep="\n  ")
assert any(n.startswith("lumo.cpython-311") and n.endswith(".so") for n in names), "no extension module"
assert "lumo-stubs/__init__.pyi" in names, "no stubs"
assert {"_lumo/__init__.py", "_lumo/_hdbscan.py"} <= set(names), "no Python side"
assert any(n.endswith(".dist-info/licenses/LICENSE") for n in names), "no LICENSE"
EOF
}
check "pip wheel <repo> beside pybind11 3.x: a wheel with the module, its Python side, the stubs and the LICENSE" build_wheel

install_wheel() {
    "$py" -m pip install -q "$(ls "$tmp"/wheels/lumo-*.whl)[test]"
}
((failed)) || check "pip install of that wheel with [test] into the venv" install_wheel
if ((failed)); then
    summary
    exit 1
fi

import_smoke() {
    "$py" - "$venv" <<'EOF'
import sys, lumo
assert lumo.__file__.startswith(sys.argv[1]), lumo.__file__
result = lumo.build_lumo(2, 2, 1.0, [lumo.point([0.0, 0.0]), lumo.point([1.0, 0.0])])
assert result == [([1], [0])], result
import inspect
assert lumo.HDBSCAN.__module__ == "lumo._hdbscan" and inspect.getsource(lumo.HDBSCAN).startswith("class HDBSCAN")
assert lumo.HDBSCAN(min_samples=1).fit([[0.0], [1.0], [5.0]]).labels_.tolist() == [-1, -1, -1]
EOF
}
check "import the installed module, two-point decomposition, its Python side" import_smoke

check "stubtest: the installed stubs match the module" "$py" -m mypy.stubtest lumo

typed_ok() {
    "$py" -m mypy --strict --no-incremental typed_ok.py && "$py" typed_ok.py
}
check "typed_ok.py passes mypy --strict and runs" typed_ok

# Every misuse line carries `# E: code`; mypy must report exactly those (line, code) pairs.
typed_bad() {
    local status=0
    "$py" -m mypy --strict --no-incremental --show-error-codes typed_bad.py >"$tmp/bad.out" || status=$?
    cat "$tmp/bad.out"
    [ "$status" -eq 1 ] || { echo "mypy exited with $status, expected 1"; return 1; }
    "$py" - typed_bad.py "$tmp/bad.out" <<'EOF'
import re, sys
source, report = sys.argv[1], sys.argv[2]
expected = {(n, m.group(1)) for n, line in enumerate(open(source), 1)
            if (m := re.search(r"# E: ([\w-]+)\s*$", line))}
got = {(int(m.group(1)), m.group(2)) for line in open(report)
       if (m := re.match(r"[^:]+:(\d+): error: .*\[([\w-]+)\]$", line.rstrip()))}
for n, code in sorted(expected - got):
    print(f"line {n}: expected a [{code}] error, got none")
for n, code in sorted(got - expected):
    print(f"line {n}: unexpected [{code}] error")
sys.exit(expected != got or not expected)
EOF
}
check "typed_bad.py draws exactly the marked mypy errors" typed_bad

summary
((failed == 0))
