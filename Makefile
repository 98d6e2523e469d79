# SPDX-License-Identifier: MIT
# `make demo` and `make test` set up everything they need on a fresh Debian 12 machine: the project
# venv from requirements.txt, and the Debian packages a target uses through apt-get when missing.

PYTHON ?= python3
VENV := .venv
PY := $(VENV)/bin/python
CMAKE := $(VENV)/bin/cmake
BUILD := build
DEMO_BUILD := build-demo
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
CMAKE_ARGS = -G Ninja -DPython_EXECUTABLE=$(abspath $(PY)) \
	-Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir) \
	-DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja)

# $(call apt,PACKAGE...): installs Debian's packages when any is missing (as root, else with sudo).
apt = @dpkg -s $(1) >/dev/null 2>&1 || { $(SUDO) apt-get update -q && $(SUDO) apt-get install -y -q $(1); }
TEST_PACKAGES := libgtest-dev libeigen3-dev
FUZZ_PACKAGES := clang libclang-rt-14-dev
AARCH64_PACKAGES := g++-aarch64-linux-gnu qemu-user-static googletest libeigen3-dev
BENCH_PACKAGES := libbenchmark-dev

.PHONY: demo test module docs bench wheels test-wheels test-asan test-tsan fuzz test-aarch64 setup clean

# The demo and the documentation need only the module: their build leaves the tests (and
# GoogleTest) out.
build_demo = $(CMAKE) -S . -B $(DEMO_BUILD) $(CMAKE_ARGS) -DBUILD_TESTING=OFF && $(CMAKE) --build $(DEMO_BUILD)

demo: $(VENV)/.installed
	$(build_demo)
	mkdir -p $(BUILD)
	PYTHONPATH=$(DEMO_BUILD) MPLBACKEND=Agg $(PY) examples/demo.py --out $(BUILD)/demo.png

# The development build: every source compiled on its own, the tests included. It goes through
# ccache where installed (CI installs it) into build-ccache, which the package check of `make test`
# reads too (tests/package/check_install.sh): its pip build takes the core from here, where
# compiling it again would add about 80 s of CPU time beside the suite's two shares, which runs here
# did not show to be free. That needs the same compiler under the same name: pip's build takes
# Python's (g++ on Debian), and so does this one unless CXX is set.
module: $(VENV)/.installed
	$(call apt,$(TEST_PACKAGES))
	$(if $(filter default,$(origin CXX)),CXX=$$($(PY) -c 'import sysconfig; print((sysconfig.get_config_var("CXX") or "c++").split()[0])')) \
		$(CMAKE) -S . -B $(BUILD) $(CMAKE_ARGS) -DCMAKE_CXX_COMPILER_LAUNCHER=$(if $(shell command -v ccache),ccache)
	CCACHE_DIR=$(abspath build-ccache) $(CMAKE) --build $(BUILD)

# Three at a time: the two shares of the pytest suite and the package check (two cores' work).
test: module
	cd $(BUILD) && ../$(VENV)/bin/ctest --output-on-failure -j3

# Core tests and the Python suite with AddressSanitizer and UBSan, on the code for systems without
# mremap: there every array is a malloc'd block whose ends ASan guards, where on Linux the large
# ones are mappings that it cannot see into. A Debug build (assertions on) at -O1, the sanitizers'
# usual level (at -O0 the tests ran several times slower), with line tables only (-g1), all that
# their reports use; warnings are errors. The slow cases and those that run the documentation's
# code are left out.
SAN_BUILD := build-asan
test-asan: $(VENV)/.installed
	$(call apt,$(TEST_PACKAGES))
	$(CMAKE) -S . -B $(SAN_BUILD) $(CMAKE_ARGS) -DCMAKE_BUILD_TYPE=Debug '-DCMAKE_CXX_FLAGS_DEBUG=-g1 -O1' \
		-DLUMO_SANITIZE=address -DLUMO_PORTABLE=ON -DLUMO_UNITY=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
	$(CMAKE) --build $(SAN_BUILD)
	cd $(SAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 ../$(VENV)/bin/ctest --output-on-failure -j2 -LE 'package|python'
	PYTHONPATH=$(SAN_BUILD) MPLBACKEND=Agg ASAN_OPTIONS=detect_leaks=0 \
	LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so) $$(g++ -print-file-name=libstdc++.so)" \
	$(PY) -m pytest tests/python -q -p no:cacheprovider -m "not slow and not docs"

# The core tests that run on several threads, with ThreadSanitizer. It and the fuzzer keep line
# tables only (-g1) for their reports: full debug information made the heaviest sources compile
# half as long again.
TSAN_BUILD := build-tsan
test-tsan: $(VENV)/.installed
	$(call apt,$(TEST_PACKAGES))
	$(CMAKE) -S . -B $(TSAN_BUILD) $(CMAKE_ARGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		'-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG' -DLUMO_SANITIZE=thread -DLUMO_UNITY=ON
	$(CMAKE) --build $(TSAN_BUILD) --target core_thread_tests
	cd $(TSAN_BUILD) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
		../$(VENV)/bin/ctest --output-on-failure -L threads

# The core's libFuzzer target with ASan and UBSan, run for FUZZ_SECONDS, at -O1 (libFuzzer's
# usual level, and cheaper to compile than -O2).
FUZZ_SECONDS ?= 60
fuzz: $(VENV)/.installed
	$(call apt,$(FUZZ_PACKAGES))
	$(CMAKE) -S . -B build-fuzz -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) -DCMAKE_CXX_COMPILER=clang++ \
		-DCMAKE_BUILD_TYPE=RelWithDebInfo '-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG' \
		-DLUMO_SANITIZE=fuzzer -DBUILD_TESTING=OFF
	$(CMAKE) --build build-fuzz --target core_fuzz
	mkdir -p build-fuzz/corpus
	build-fuzz/core_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=1024 -print_final_stats=1 build-fuzz/corpus

# The core tests (both executables) cross-compiled for 64-bit ARM Linux with Debian's compiler
# (packaging/toolchains/aarch64-linux-gnu.cmake) and GoogleTest's sources, run under qemu-aarch64
# (the page moves with 4 KiB pages and 64 KiB ones simulated); warnings are errors.
AARCH64_BUILD := build-aarch64
AARCH64_CMAKE = -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) -DCMAKE_BUILD_TYPE=Release \
	-DCMAKE_TOOLCHAIN_FILE=$(abspath packaging/toolchains/aarch64-linux-gnu.cmake)
test-aarch64: $(VENV)/.installed
	$(call apt,$(AARCH64_PACKAGES))
	[ -f $(AARCH64_BUILD)/gtest-install/lib/cmake/GTest/GTestConfig.cmake ] || { \
		$(CMAKE) -S /usr/src/googletest -B $(AARCH64_BUILD)/gtest $(AARCH64_CMAKE) -DBUILD_GMOCK=OFF \
			-DCMAKE_INSTALL_PREFIX=$(abspath $(AARCH64_BUILD))/gtest-install && \
		$(CMAKE) --build $(AARCH64_BUILD)/gtest --target install; }
	$(CMAKE) -S . -B $(AARCH64_BUILD) $(AARCH64_CMAKE) -DLUMO_MODULE=OFF -DLUMO_UNITY=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
		-DEigen3_DIR=/usr/share/eigen3/cmake \
		-DGTest_DIR=$(abspath $(AARCH64_BUILD))/gtest-install/lib/cmake/GTest
	$(CMAKE) --build $(AARCH64_BUILD) --target core_tests core_thread_tests
	qemu-aarch64-static -L /usr/aarch64-linux-gnu $(AARCH64_BUILD)/core_tests --gtest_brief=1
	qemu-aarch64-static -L /usr/aarch64-linux-gnu $(AARCH64_BUILD)/core_thread_tests --gtest_brief=1

# Its own Release build without the tests; BENCH_ARGS go to run_bench.py (e.g. BENCH_ARGS=--quick
# for a small run), SPANNER_BENCH_ARGS to spanner_bench.py, and EMST_, KNN_, HDBSCAN_, DENSITY_,
# MODEL_ and VALIDITY_BENCH_ARGS to the scripts of those names, DASK_BENCH_ARGS to dask_bench.py
# (e.g. --n 1000000). The libraries those six time lumo against live in a venv of their own
# (bench/requirements-emst.txt), never in .venv; Dask is in .venv, since the tests use it.
BENCH_VENV := .venv-bench
bench: $(VENV)/.installed $(BENCH_VENV)/.installed
	$(call apt,$(BENCH_PACKAGES))
	$(CMAKE) -S . -B build-bench $(CMAKE_ARGS) -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
	$(CMAKE) --build build-bench --target lumo core_bench
	PYTHONPATH=build-bench $(PY) bench/run_bench.py --build build-bench $(BENCH_ARGS)
	PYTHONPATH=build-bench $(PY) bench/spanner_bench.py $(SPANNER_BENCH_ARGS)
	PYTHONPATH=build-bench $(PY) bench/dask_bench.py $(DASK_BENCH_ARGS)
	PYTHONPATH=build-bench $(BENCH_VENV)/bin/python bench/emst_bench.py $(EMST_BENCH_ARGS)
	PYTHONPATH=build-bench $(BENCH_VENV)/bin/python bench/knn_bench.py $(KNN_BENCH_ARGS)
	PYTHONPATH=build-bench $(BENCH_VENV)/bin/python bench/hdbscan_bench.py $(HDBSCAN_BENCH_ARGS)
	PYTHONPATH=build-bench $(BENCH_VENV)/bin/python bench/density_bench.py $(DENSITY_BENCH_ARGS)
	PYTHONPATH=build-bench $(BENCH_VENV)/bin/python bench/model_bench.py $(MODEL_BENCH_ARGS)
	PYTHONPATH=build-bench $(BENCH_VENV)/bin/python bench/validity_bench.py $(VALIDITY_BENCH_ARGS)
	PYTHONPATH=build-bench $(BENCH_VENV)/bin/python bench/highd_bench.py --hdbscan $(HIGHD_BENCH_ARGS)
	PYTHONPATH=build-bench $(PY) bench/memory_bench.py $(MEMORY_BENCH_ARGS)

# Sphinx, the pydata theme, numpydoc and MyST (pinned in docs/requirements.txt) live in a venv of
# their own, so that `make demo`, `make test` and the wheels' checks do not install them; it is
# made from the interpreter the module is built for, since autodoc imports it. Warnings are errors.
DOCS_VENV := .venv-docs
DOCS_OUT := build-docs/html
docs: $(VENV)/.installed $(DOCS_VENV)/.installed
	$(build_demo)
	PYTHONPATH=$(DEMO_BUILD) $(DOCS_VENV)/bin/sphinx-build -W --keep-going -q -b html docs $(DOCS_OUT)
	@echo "documentation: $(DOCS_OUT)/index.html"

# zig (the ziglang package) in a venv of its own in the user's cache directory, named by zig's
# version, not in the clone: zig's own cache (~/.cache/zig) keys what it builds (each target's
# libc++, over a minute of one core apiece) on the path of zig's library, so a zig at a new path,
# as in each fresh clone, would build it again.
ZIG_VERSION := $(shell sed -n 's/^ziglang==//p' packaging/requirements-zig.txt)
ZIG_VENV ?= $(or $(XDG_CACHE_HOME),$(HOME)/.cache)/lumo/venv-zig-$(ZIG_VERSION)
ZIG = $$($(ZIG_VENV)/bin/python -c 'import os, ziglang; print(os.path.dirname(ziglang.__file__) + "/zig")')

# One wheel per CPython that the machine has (pyenv or PATH) among WHEEL_PYTHONS, built by zig's
# clang for glibc 2.17 with its C++ runtime linked in, and tagged manylinux2014
# (manylinux_2_17_x86_64) by auditwheel (from .venv), in dist/. No LTO: it reaches only the binding
# (the core is a plain static library), and zig would build its libc++ a second time for it. The
# builds go through ccache, its cache in build-ccache: the core is the same C++ for every CPython,
# so each wheel after the first compiles only the binding.
WHEEL_PYTHONS ?= 3.11 3.12 3.13
wheels: $(VENV)/.installed $(ZIG_VENV)/.installed
	$(call apt,ccache libeigen3-dev)
	rm -f dist/lumo-*.whl
	CMAKE_CXX_COMPILER_LAUNCHER=ccache CCACHE_DIR=$(abspath build-ccache) LUMO_ZIG=$(ZIG) CXX=$(abspath packaging/zig-c++) \
	PATH=$(abspath $(VENV))/bin:$$PATH CMAKE_ARGS=-DCMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF \
		bash packaging/build_wheels.sh dist $(abspath $(VENV))/bin/auditwheel $(WHEEL_PYTHONS)

# Each wheel installed into a fresh venv with no compiler on PATH, smoke-tested, and the pytest suite
# run against it. WHEEL_SUITES (CPython tags, e.g. cp313) limits the suite to those wheels; empty:
# the suite on every wheel.
WHEEL_SUITES ?=
test-wheels: wheels
	bash tests/package/check_wheels.sh $(if $(strip $(WHEEL_SUITES)),--suite-on "$(WHEEL_SUITES)",--suite) dist/lumo-*.whl

# Every venv installs with --no-compile: Python compiles a module when it first imports it, and
# byte-compiling every file of SciPy, scikit-learn and Matplotlib took more than half the time of
# their install.
pip_install = $(1)/bin/python -m pip install -q --disable-pip-version-check --no-compile -r $(2) && touch $(1)/.installed

$(VENV)/.installed: requirements.txt
	[ -x $(PY) ] || $(PYTHON) -m venv $(VENV)
	$(call pip_install,$(VENV),requirements.txt)

$(DOCS_VENV)/.installed: docs/requirements.txt | $(VENV)/.installed
	[ -x $(DOCS_VENV)/bin/python ] || $$($(PY) -c 'import sys; print(sys._base_executable)') -m venv $(DOCS_VENV)
	$(call pip_install,$(DOCS_VENV),docs/requirements.txt)

$(BENCH_VENV)/.installed: bench/requirements-emst.txt
	[ -x $(BENCH_VENV)/bin/python ] || $(PYTHON) -m venv $(BENCH_VENV)
	$(call pip_install,$(BENCH_VENV),bench/requirements-emst.txt)

$(ZIG_VENV)/.installed: | packaging/requirements-zig.txt
	[ -x $(ZIG_VENV)/bin/python ] || $(PYTHON) -m venv $(ZIG_VENV)
	$(call pip_install,$(ZIG_VENV),packaging/requirements-zig.txt)

# What CI's checks use, set up at once before its two lanes run side by side: two apt-get or pip
# runs at the same time would collide.
setup: $(VENV)/.installed $(ZIG_VENV)/.installed
	$(call apt,$(TEST_PACKAGES) $(FUZZ_PACKAGES) $(AARCH64_PACKAGES) ccache)

# Every build folder (build, build-*) and the wheels; the venvs stay.
clean:
	rm -rf $(BUILD) build-*/ dist docs/_generated
