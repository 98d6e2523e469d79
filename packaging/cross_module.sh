#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Cross-compiles and links the module for CPython 3.11 on another system with zig's clang, to show
# that the code builds there; nothing it makes can run on this machine. The CPython headers are
# those of CPython 3.11's source (Debian's source package, fetched once): for Windows with
# PC/pyconfig.h, and an import library for python311.dll made from the names the module imports;
# for macOS with this machine's pyconfig.h (generated for x86-64 Linux, LP64 as macOS is), since
# a macOS one is made by configure there. Usage: cross_module.sh BUILD_ROOT TARGET...
# (targets: aarch64-macos, x86_64-macos, x86_64-windows-gnu). LUMO_ZIG names the zig binary;
# CMAKE and NINJA name those tools.
set -euo pipefail

root=$(realpath -m "$1")
shift
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
: "${LUMO_ZIG:?LUMO_ZIG names the zig binary}" "${CMAKE:?}" "${NINJA:?}"
python=${PYTHON:-python3}

# CPython 3.11's headers from Debian's source package, through a private copy of this machine's
# Debian sources with their source lines (the system's apt setup is left as it is).
headers="$root/cpython"
if [ ! -f "$headers/Include/Python.h" ]; then
    apt="$root/apt"
    mkdir -p "$apt/parts" "$apt/lists/partial" "$apt/download"
    cat /etc/apt/sources.list.d/*.sources 2>/dev/null |
        sed -n 's/^Types: deb$/Types: deb-src/; /^Types:\|^URIs:\|^Suites:\|^Components:\|^Signed-By:\|^$/p' \
            >"$apt/parts/source.sources" || true
    sed -n 's/^deb /deb-src /p' /etc/apt/sources.list >"$apt/parts/source.list" 2>/dev/null || true
    opts=(-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$apt/parts" -o Dir::State::Lists="$apt/lists"
          -o APT::Sandbox::User=root)
    apt-get "${opts[@]}" update -q >"$apt/update.log" 2>&1 || { cat "$apt/update.log"; exit 1; }
    (cd "$apt/download" && apt-get "${opts[@]}" source --download-only --tar-only -q python3.11 >/dev/null)
    tarball=$(ls "$apt"/download/python3.11_*.orig.tar.*)
    mkdir -p "$headers"
    tar -xf "$tarball" -C "$headers" --strip-components=1 --wildcards '*/Include/*' '*/PC/pyconfig.h'
fi
linux_include=$("$python" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')

failed=()
for target in "$@"; do
    # zig-c++ reads the target at every compile, not only when CMake configures.
    export LUMO_ZIG_TARGET=$target
    build="$root/$target"
    include="$build/include"
    rm -rf "$include"
    mkdir -p "$include"
    cp -r "$headers/Include/." "$include/"
    args=()
    case $target in
        *windows*)
            cp "$headers/PC/pyconfig.h" "$include/"
            # CMake wants the import library when it configures: a first one naming one function.
            # The one the module links with is made from its objects below.
            printf 'LIBRARY python311.dll\nEXPORTS\nPy_IsInitialized\n' >"$build/python311.def"
            "$LUMO_ZIG" dlltool -m i386:x86-64 -d "$build/python311.def" -l "$build/libpython311.dll.a"
            # Naming the DLL tells FindPython that the library is an import library, so that it
            # does not add the host interpreter's link flags (-ldl -lm) as for a static one.
            args+=(-DPython_LIBRARY="$build/libpython311.dll.a" -D_Python_RUNTIME_LIBRARY_RELEASE="$build/python311.dll"
                -DPYTHON_MODULE_EXTENSION=.cp311-win_amd64.pyd)
            ;;
        *macos*)
            cp "$linux_include/pyconfig.h" "$include/"
            args+=(-DPYTHON_MODULE_EXTENSION=.cpython-311-darwin.so)
            ;;
    esac
    echo "== $target"
    # The point is that it compiles and links, so the cheapest build that does: Debug (assertions
    # compiled too) at -O0 without debug information, no LTO, and the module's sources in a few
    # unity batches, since parsing pybind11's headers is most of their time at -O0. zig builds its C++ runtime for
    # each target at the optimisation level it is given, so -O0 also makes that build, most of
    # the time with a cold cache, cheaper. (Release would also be stripped by pybind11 with this
    # machine's strip, which crashes on Mach-O.)
    # The extension is the target's, not the host interpreter's (pybind11 keeps a given one only
    # when it has seen this interpreter before).
    host_python=$(command -v "$python")
    if ! "$CMAKE" -S "$repo" -B "$build" -G Ninja -DCMAKE_MAKE_PROGRAM="$NINJA" \
        -DCMAKE_TOOLCHAIN_FILE="$repo/packaging/toolchains/zig.cmake" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0 \
        -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF -DBUILD_TESTING=OFF -DLUMO_WARNINGS_AS_ERRORS=ON -DLUMO_UNITY_MODULE=ON \
        -DPython_EXECUTABLE="$host_python" -DPYBIND11_PYTHON_EXECUTABLE_LAST="$host_python" \
        -DPython_INCLUDE_DIR="$include" -Dpybind11_DIR="$("$python" -m pybind11 --cmakedir)" "${args[@]}" \
        >"$build.log" 2>&1; then
        cat "$build.log"
        failed+=("$target")
        continue
    fi
    if [[ $target == *windows* ]]; then
        # The import library lists what the module's objects (every one of them) import from
        # python311.dll.
        objects=$("$NINJA" -C "$build" -t targets all | grep -o '^CMakeFiles/lumo\.dir/[^:]*\.obj')
        "$CMAKE" --build "$build" --target core list_interface $objects >>"$build.log" 2>&1 ||
            { cat "$build.log"; failed+=("$target"); continue; }
        {
            echo "LIBRARY python311.dll"
            echo "EXPORTS"
            find "$build/CMakeFiles/lumo.dir" -name '*.obj' -exec nm -u {} + | sed -n 's/^ *U __imp_\(_\{0,1\}Py.*\)$/\1/p' | sort -u
        } >"$build/python311.def"
        "$LUMO_ZIG" dlltool -m i386:x86-64 -d "$build/python311.def" -l "$build/libpython311.dll.a"
    fi
    if "$CMAKE" --build "$build" --target lumo >>"$build.log" 2>&1; then
        "$python" - "$target" "$build"/lumo.c*.{so,pyd} <<'PY' || failed+=("$target")
import os, struct, sys
# The file's kind from its header: what a loader on the target would look at first.
target = sys.argv[1]
path = next(p for p in sys.argv[2:] if os.path.exists(p))
head = open(path, "rb").read(4096)
if head[:4] == b"\xcf\xfa\xed\xfe":
    cpu = {0x0100000C: "arm64", 0x01000007: "x86-64"}.get(struct.unpack_from("<I", head, 4)[0], "?")
    kind = f"Mach-O 64-bit {cpu}, " + {6: "dylib", 8: "bundle"}.get(struct.unpack_from("<I", head, 12)[0], "?")
elif head[:2] == b"MZ":
    pe = struct.unpack_from("<I", head, 0x3C)[0]
    machine, flags = struct.unpack_from("<H", head, pe + 4)[0], struct.unpack_from("<H", head, pe + 22)[0]
    kind = f"PE {'x86-64' if machine == 0x8664 else hex(machine)}{', DLL' if flags & 0x2000 else ''}"
else:
    kind = "unknown format"
print(f"{target}: {path.rsplit('/', 1)[-1]}: {kind}")
PY
    else
        cat "$build.log"
        failed+=("$target")
    fi
done
echo "cross-compiled and linked: $(( $# - ${#failed[@]} )) of $#; failed: ${failed[*]:-none}"
((${#failed[@]} == 0))
