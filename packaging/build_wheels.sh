#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds one wheel per CPython version asked for (default 3.11 3.12 3.13) that this machine has,
# found under pyenv or on PATH, and repairs each with auditwheel into the manylinux tag given by
# LUMO_WHEEL_PLAT (default manylinux_2_17_x86_64). The compiler is the one in CXX (the Makefile
# sets zig's, which targets glibc 2.17 and links its C++ runtime in). Each interpreter's wheel is
# built on its own: one that fails is named at the end and does not stop the others.
# Usage: build_wheels.sh OUT_DIR AUDITWHEEL [VERSION...]
set -euo pipefail

out=$1
auditwheel=$2
shift 2
versions=("$@")
((${#versions[@]})) || versions=(3.11 3.12 3.13)
plat=${LUMO_WHEEL_PLAT:-manylinux_2_17_x86_64}
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# No byte-compiling of what is installed (Python compiles what it imports): most of an install's time.
export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_INPUT=1 PIP_COMPILE=0
# The build takes pybind11 from its own isolated environment (pyproject.toml's pin), whatever
# else the interpreter has installed.
unset PIP_NO_BUILD_ISOLATION PYTHONPATH

# The newest pyenv patch release of a version, else pythonX.Y on PATH.
find_python() {
    local root candidate
    root=$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")
    candidate=$(ls -d "$root"/versions/"$1".*/bin/python3 2>/dev/null | sort -V | tail -n 1)
    [ -n "$candidate" ] || candidate=$(command -v "python$1" || true)
    [ -n "$candidate" ] && echo "$candidate"
}

# One interpreter: build, repair into $plat, and check the tag that auditwheel sees.
build_one() {
    local v=$1 python=$2 raw=$3
    "$python" -m pip wheel -q --no-deps -w "$raw" "$repo" || return 1
    "$auditwheel" repair --plat "$plat" -w "$out" "$raw"/lumo-*.whl 2>&1 | grep -v "^INFO:" || true
    local wheel
    wheel=$(ls "$out"/lumo-*-cp${v/./}-*"$plat"*.whl 2>/dev/null) || { echo "no $plat wheel after repair"; return 1; }
    "$auditwheel" show "$wheel" | tr '\n' ' ' | grep -q "platform tag: \"$plat\"" ||
        { "$auditwheel" show "$wheel"; echo "auditwheel does not see $plat"; return 1; }
}

tmp=$(mktemp -d "${TMPDIR:-/tmp}/lumo-wheels.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$out"
built=()
failed=()
missing=()
for v in "${versions[@]}"; do
    python=$(find_python "$v") || { missing+=("$v"); continue; }
    echo "building the wheel for CPython $v ($python) with ${CXX:-the default compiler}"
    if build_one "$v" "$python" "$tmp/$v"; then built+=("$v"); else failed+=("$v"); fi
done
ls -1 "$out"/lumo-*.whl 2>/dev/null || true
echo "wheels built for CPython: ${built[*]:-none}; failed: ${failed[*]:-none}; no interpreter: ${missing[*]:-none}"
((${#failed[@]} == 0 && ${#built[@]} > 0))
