# SPDX-License-Identifier: MIT
# `make demo` and `make test` set up everything they need on a fresh machine:
# the project venv from requirements.txt, and Debian's GoogleTest (and Google
# Benchmark for `make bench`) through apt-get when missing.

PYTHON ?= python3
VENV := .venv
PY := $(VENV)/bin/python
BUILD := build
DEMO_BUILD := build-demo
SAN_BUILD := build-asan
# zig's venv lives in the user's cache directory, named by zig's version, not in the clone:
# zig's own cache (~/.cache/zig) keys what it builds (each target's libc++, over a minute of one
# core apiece) on the path of zig's library, so a zig at a new path, as in each fresh clone,
# builds all of them again.
ZIG_VERSION := $(shell sed -n 's/^ziglang==//p' packaging/requirements-zig.txt)
ZIG_VENV ?= $(or $(XDG_CACHE_HOME),$(HOME)/.cache)/lumo/venv-zig-$(ZIG_VERSION)
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
CMAKE_ARGS = -G Ninja -DPython_EXECUTABLE=$(abspath $(PY)) \
	-Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir) \
	-DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja)

.PHONY: demo demo-module docs test test-asan fuzz bench module venv clean wheels test-wheels

# The demo and the documentation need only the module: its build leaves the tests (and GoogleTest) out.
demo-module: venv
	$(VENV)/bin/cmake -S . -B $(DEMO_BUILD) $(CMAKE_ARGS) -DBUILD_TESTING=OFF
	$(VENV)/bin/cmake --build $(DEMO_BUILD)

demo: demo-module
	mkdir -p $(BUILD)
	PYTHONPATH=$(DEMO_BUILD) MPLBACKEND=Agg $(PY) examples/demo.py --out $(BUILD)/demo.png

# Sphinx, the pydata theme, numpydoc and MyST (pinned in docs/requirements.txt) live in a venv
# of their own, made from the interpreter the module is built for, since autodoc imports it.
# Warnings are errors.
DOCS_VENV := .venv-docs
DOCS_OUT := build-docs/html
docs: demo-module $(DOCS_VENV)/.installed
	PYTHONPATH=$(DEMO_BUILD) $(DOCS_VENV)/bin/sphinx-build -W --keep-going -q -b html docs $(DOCS_OUT)
	@echo "documentation: $(DOCS_OUT)/index.html"

$(DOCS_VENV)/.installed: docs/requirements.txt | venv
	[ -x $(DOCS_VENV)/bin/python ] || $$($(PY) -c 'import sys; print(sys._base_executable)') -m venv $(DOCS_VENV)
	$(DOCS_VENV)/bin/python -m pip install -q --disable-pip-version-check --no-compile -r docs/requirements.txt
	touch $@

# Three at a time: the two shares of the pytest suite and the package check (two cores' work).
test: module
	cd $(BUILD) && ../$(VENV)/bin/ctest --output-on-failure -j3

# Core tests and the Python suite with AddressSanitizer and UBSan: a Debug build (assertions on)
# at -O1, the sanitizers' usual level; at -O0 the tests ran several times slower. The debug
# information is line tables only (-g1), all that the sanitizers' reports use, and the module
# compiles in unity batches: the module's objects, half of this build, took a quarter of the time.
# It is the code for systems without mremap (LUMO_PORTABLE): there every array is a malloc'd block,
# whose ends ASan guards, where on Linux the large ones are mappings that it cannot see into. So
# this is also the run of the suite on that code (test-portable runs the whole suite on it). The
# slow cases and those that run the documentation's code are left out here.
test-asan: venv apt-test
	$(VENV)/bin/cmake -S . -B $(SAN_BUILD) $(CMAKE_ARGS) -DCMAKE_BUILD_TYPE=Debug -DLUMO_SANITIZE=ON \
		'-DCMAKE_CXX_FLAGS_DEBUG=-g1 -O1' -DLUMO_UNITY_MODULE=ON -DLUMO_UNITY_TESTS=ON -DLUMO_PORTABLE=ON
	$(VENV)/bin/cmake --build $(SAN_BUILD)
	cd $(SAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 ../$(VENV)/bin/ctest --output-on-failure -j2 -LE 'package|python'
	PYTHONPATH=$(SAN_BUILD) MPLBACKEND=Agg ASAN_OPTIONS=detect_leaks=0 \
	LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so) $$(g++ -print-file-name=libstdc++.so)" \
	$(PY) -m pytest tests/python -q -p no:cacheprovider -m "not slow and not docs"

# The core tests that run on several threads, with ThreadSanitizer. It and the fuzzer keep line
# tables only (-g1) for their reports: full debug information made the heaviest sources compile
# half as long again.
SANITIZER_RELWITHDEBINFO := '-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG'
TSAN_BUILD := build-tsan
.PHONY: test-tsan
test-tsan: venv apt-test
	$(VENV)/bin/cmake -S . -B $(TSAN_BUILD) $(CMAKE_ARGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMO_TSAN=ON \
		-DLUMO_BUILD_MODULE=OFF -DLUMO_UNITY_TESTS=ON $(SANITIZER_RELWITHDEBINFO)
	$(VENV)/bin/cmake --build $(TSAN_BUILD) --target core_thread_tests
	cd $(TSAN_BUILD) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
		../$(VENV)/bin/ctest --output-on-failure -L threads

# The core's libFuzzer target with ASan and UBSan, run for FUZZ_SECONDS, at -O1 (libFuzzer's
# usual level, and cheaper to compile than -O2).
FUZZ_SECONDS ?= 60
fuzz: venv apt-fuzz
	$(VENV)/bin/cmake -S . -B build-fuzz -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
		-DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMO_BUILD_FUZZ=ON -DLUMO_SANITIZE=ON \
		-DLUMO_BUILD_MODULE=OFF -DBUILD_TESTING=OFF '-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG'
	$(VENV)/bin/cmake --build build-fuzz
	mkdir -p build-fuzz/corpus
	build-fuzz/core_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=1024 -print_final_stats=1 build-fuzz/corpus

# Where ccache is installed (CI installs it), the development build compiles through it, its cache
# in build-ccache, as the package check of `make test` does: that pip build then takes the core,
# compiled alike, from this one. Alike means by the same compiler under the same name: pip's build
# takes Python's (g++ on Debian), and so does a first configure here, unless CXX is set.
CCACHE_DIR_HERE := $(abspath build-ccache)
PYTHON_CXX = $$($(PY) -c 'import sysconfig; print((sysconfig.get_config_var("CXX") or "c++").split()[0])')
module: venv apt-test
	$(if $(filter default,$(origin CXX)),CXX=$(PYTHON_CXX)) $(VENV)/bin/cmake -S . -B $(BUILD) $(CMAKE_ARGS) \
		-DCMAKE_CXX_COMPILER_LAUNCHER=$(if $(shell command -v ccache),ccache)
	CCACHE_DIR=$(CCACHE_DIR_HERE) $(VENV)/bin/cmake --build $(BUILD)

# Its own Release build without the tests; BENCH_ARGS go to run_bench.py
# (e.g. BENCH_ARGS=--quick for a small run), SPANNER_BENCH_ARGS to spanner_bench.py,
# EMST_BENCH_ARGS, KNN_BENCH_ARGS and HDBSCAN_BENCH_ARGS to emst_bench.py, knn_bench.py and
# hdbscan_bench.py, DASK_BENCH_ARGS to dask_bench.py (e.g. --n 1000000).
bench: venv apt-bench
	$(VENV)/bin/cmake -S . -B build-bench $(CMAKE_ARGS) -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DLUMO_BUILD_BENCH=ON
	$(VENV)/bin/cmake --build build-bench
	PYTHONPATH=build-bench $(PY) bench/run_bench.py --build build-bench $(BENCH_ARGS)
	PYTHONPATH=build-bench $(PY) bench/spanner_bench.py $(SPANNER_BENCH_ARGS)
	PYTHONPATH=build-bench $(PY) bench/dask_bench.py $(DASK_BENCH_ARGS)
	$(MAKE) bench-venv
	PYTHONPATH=build-bench $(BENCH_VENV)/bin/python bench/emst_bench.py $(EMST_BENCH_ARGS)
	PYTHONPATH=build-bench $(BENCH_VENV)/bin/python bench/knn_bench.py $(KNN_BENCH_ARGS)
	PYTHONPATH=build-bench $(BENCH_VENV)/bin/python bench/hdbscan_bench.py $(HDBSCAN_BENCH_ARGS)

# The EMST libraries timed against lumo.emst live in a venv of their own,
# never in the test venv.
BENCH_VENV := .venv-bench
.PHONY: bench-venv
bench-venv: $(BENCH_VENV)/.installed

$(BENCH_VENV)/.installed: bench/requirements-emst.txt
	[ -x $(BENCH_VENV)/bin/python ] || $(PYTHON) -m venv $(BENCH_VENV)
	$(BENCH_VENV)/bin/python -m pip install -q --disable-pip-version-check --no-compile -r bench/requirements-emst.txt
	touch $@

# One wheel per CPython that the machine has (pyenv or PATH) among WHEEL_PYTHONS, built by zig's
# clang for glibc 2.17 with its C++ runtime linked in, and tagged manylinux2014
# (manylinux_2_17_x86_64) by auditwheel, in dist/. No LTO: it reaches only the binding (the core is
# a plain static library), and zig would build its libc++ a second time for it. test-wheels installs each into a fresh venv
# with no compiler on PATH, smoke-tests it and runs the pytest suite against it.
WHEEL_PYTHONS ?= 3.11 3.12 3.13
WHEEL_VENV := .venv-wheels
# The builds go through ccache (installed with apt-cross) with its cache in build-ccache: the core is
# the same C++ for every CPython, so each wheel after the first compiles only the binding.
wheels: $(WHEEL_VENV)/.installed $(ZIG_VENV)/.installed
	rm -f dist/lumo-*.whl
	env $$(command -v ccache >/dev/null && echo CMAKE_CXX_COMPILER_LAUNCHER=ccache CCACHE_DIR=$(CCACHE_DIR_HERE)) \
	LUMO_ZIG=$(ZIG) CXX=$(abspath packaging/zig-c++) PATH=$(abspath $(WHEEL_VENV))/bin:$$PATH \
		CMAKE_ARGS=-DCMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF bash packaging/build_wheels.sh dist $(WHEEL_VENV)/bin/auditwheel $(WHEEL_PYTHONS)

# WHEEL_SUITES (CPython tags, e.g. cp313) limits the pytest suite to those wheels; the others
# are installed, imported and smoke-tested. Empty: the suite on every wheel.
WHEEL_SUITES ?=
test-wheels: wheels
	bash tests/package/check_wheels.sh $(if $(strip $(WHEEL_SUITES)),--suite-on "$(WHEEL_SUITES)",--suite) dist/lumo-*.whl

$(WHEEL_VENV)/.installed: packaging/requirements-wheels.txt
	[ -x $(WHEEL_VENV)/bin/python ] || $(PYTHON) -m venv $(WHEEL_VENV)
	$(WHEEL_VENV)/bin/python -m pip install -q --disable-pip-version-check --no-compile -r packaging/requirements-wheels.txt
	touch $@

# zig (the ziglang package) in a venv of its own: the compiler of the wheels and of the
# cross-compiles (ZIG_VENV, set at the top).
ZIG = $$($(ZIG_VENV)/bin/python -c 'import os, ziglang; print(os.path.dirname(ziglang.__file__) + "/zig")')
.PHONY: zig-venv
zig-venv: $(ZIG_VENV)/.installed
$(ZIG_VENV)/.installed: | packaging/requirements-zig.txt
	[ -x $(ZIG_VENV)/bin/python ] || $(PYTHON) -m venv $(ZIG_VENV)
	$(ZIG_VENV)/bin/python -m pip install -q --disable-pip-version-check --no-compile -r packaging/requirements-zig.txt
	touch $@

# The whole suite (core tests and pytest, the slow cases too) against the code for systems
# without mremap and sched_getaffinity, forced on Linux; less the one test of the address space
# that several workers take beside one, which holds only where pages move (see the README's limits).
# CI runs the suite on that code under ASan (test-asan) instead.
PORTABLE_BUILD := build-portable
# pytest options for test-portable, e.g. -m "not slow".
PORTABLE_PYTEST ?=
.PHONY: test-portable
test-portable: venv apt-test
	$(VENV)/bin/cmake -S . -B $(PORTABLE_BUILD) $(CMAKE_ARGS) -DLUMO_PORTABLE=ON -DLUMO_WARNINGS_AS_ERRORS=ON -DLUMO_UNITY_TESTS=ON \
		-DCMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF
	$(VENV)/bin/cmake --build $(PORTABLE_BUILD)
	cd $(PORTABLE_BUILD) && ../$(VENV)/bin/ctest --output-on-failure -j2 -LE 'package|python'
	PYTHONPATH=$(PORTABLE_BUILD) MPLBACKEND=Agg $(PY) -m pytest tests/python -q -p no:cacheprovider $(PORTABLE_PYTEST) \
		--deselect tests/python/test_decomposition.py::test_workers_fit_where_one_worker_fits

# The module cross-compiled and linked for macOS (arm64, x86-64) and Windows (x86-64) with zig; it
# cannot run here.
CROSS_TARGETS ?= aarch64-macos x86_64-macos x86_64-windows-gnu
.PHONY: cross
cross: venv $(ZIG_VENV)/.installed
	LUMO_ZIG=$(ZIG) CMAKE=$(abspath $(VENV)/bin/cmake) NINJA=$(abspath $(VENV)/bin/ninja) PYTHON=$(abspath $(PY)) \
		bash packaging/cross_module.sh build-cross $(CROSS_TARGETS)

# The core tests (both executables) cross-compiled for 64-bit ARM Linux with Debian's compiler and GoogleTest's
# sources, run under qemu-aarch64 (the page moves with 4 KiB pages and 64 KiB ones simulated).
AARCH64_BUILD := build-aarch64
AARCH64_CMAKE = -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) -DCMAKE_BUILD_TYPE=Release \
	-DCMAKE_TOOLCHAIN_FILE=$(abspath packaging/toolchains/aarch64-linux-gnu.cmake)
.PHONY: test-aarch64 apt-cross
test-aarch64: venv apt-test apt-cross
	[ -f $(AARCH64_BUILD)/gtest-install/lib/cmake/GTest/GTestConfig.cmake ] || { \
		$(VENV)/bin/cmake -S /usr/src/googletest -B $(AARCH64_BUILD)/gtest $(AARCH64_CMAKE) -DBUILD_GMOCK=OFF \
			-DCMAKE_INSTALL_PREFIX=$(abspath $(AARCH64_BUILD))/gtest-install && \
		$(VENV)/bin/cmake --build $(AARCH64_BUILD)/gtest --target install; }
	$(VENV)/bin/cmake -S . -B $(AARCH64_BUILD) $(AARCH64_CMAKE) -DLUMO_BUILD_MODULE=OFF -DLUMO_WARNINGS_AS_ERRORS=ON -DLUMO_UNITY_TESTS=ON \
		-DGTest_DIR=$(abspath $(AARCH64_BUILD))/gtest-install/lib/cmake/GTest
	$(VENV)/bin/cmake --build $(AARCH64_BUILD) --target core_tests core_thread_tests
	qemu-aarch64-static -L /usr/aarch64-linux-gnu $(AARCH64_BUILD)/core_tests --gtest_brief=1
	qemu-aarch64-static -L /usr/aarch64-linux-gnu $(AARCH64_BUILD)/core_thread_tests --gtest_brief=1

# Every venv installs with --no-compile: Python compiles a module when it first imports it, and
# byte-compiling every file of SciPy, scikit-learn and Matplotlib took more than half the time of
# their install.
venv: $(VENV)/.installed

$(VENV)/.installed: requirements.txt
	[ -x $(PY) ] || $(PYTHON) -m venv $(VENV)
	$(PY) -m pip install -q --disable-pip-version-check --no-compile -r requirements.txt
	touch $@

.PHONY: apt-test apt-bench apt-fuzz
apt-test:
	@dpkg -s libgtest-dev >/dev/null 2>&1 || { $(SUDO) apt-get update -q && $(SUDO) apt-get install -y -q libgtest-dev; }

apt-fuzz:
	@dpkg -s clang libclang-rt-14-dev >/dev/null 2>&1 || { $(SUDO) apt-get update -q && $(SUDO) apt-get install -y -q clang libclang-rt-14-dev; }

apt-cross:
	@dpkg -s g++-aarch64-linux-gnu qemu-user-static googletest ccache >/dev/null 2>&1 || { $(SUDO) apt-get update -q && $(SUDO) apt-get install -y -q g++-aarch64-linux-gnu qemu-user-static googletest ccache; }

apt-bench:
	@dpkg -s libbenchmark-dev >/dev/null 2>&1 || { $(SUDO) apt-get update -q && $(SUDO) apt-get install -y -q libbenchmark-dev; }

# Every build folder (build, build-*) and the wheels; the venvs stay.
clean:
	rm -rf $(BUILD) build-*/ dist docs/_generated
