# kovrel: build and test entry points. `make test` prepares the machine
# (scripts/setup.sh, quick when already done), builds the engine and its
# tests twice (plain, and with AddressSanitizer + UndefinedBehaviorSanitizer)
# and runs every test.
SHELL := /bin/bash
VENV := $(CURDIR)/.venv
PY := $(VENV)/bin/python
JOBS ?= $(shell nproc)
# Tests run TEST_JOBS at a time: most of them wait for the disk (each commit
# syncs twice), so twice as many as cores keeps the cores busy.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))
BUILD := build
BUILD_SAN := build-san
BUILD_FUZZ := build-fuzz
BUILD_TSAN := build-tsan
# The suites whose tests run threads, built and run under ThreadSanitizer by
# `make test-tsan` (part of `make test`).
TSAN_TESTS := core_memory_cache_prefix_impl_test core_memory_cache_page_lock_test core_memory_address_swine_ptr_test core_memory_cache_cache_recycler_test \
              core_memory_memory_interfaces_test core_vspace_v_object_test core_utils_spin_shared_mutex_test \
              core_utils_progressive_mutex_test core_utils_process_timer_test core_memory_cache_page_buffer_arena_test
# Programs labelled "long" run a bounded number of rounds under `make test`;
# `make test-long` runs them at full length (KVL_TEST_ROUNDS rounds each).
LONG_ROUNDS ?= 500
# Seconds of libFuzzer per fuzz target under `make test`; `make fuzz
# FUZZ_SECONDS=3600` for a longer search.
FUZZ_SECONDS ?= 60
# ccache keys on paths relative to the tree, so clones and worktrees share one
# cache.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
CMAKE_FLAGS := -G Ninja -DPython3_EXECUTABLE=$(PY)
# The ThreadSanitizer and libFuzzer builds exist for their reports, which need
# line tables only (-g1, inlined frames included): full debug information of
# the whole engine would cost a third of their compile time.
REPORT_ONLY_DEBUG := -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
FUZZ_TARGETS := prefix_file_fuzz packed_readers_fuzz query_readers_fuzz object_iterable_fuzz serialized_values_fuzz

# `make demo` builds the module and runs examples/demo.py with it.
.PHONY: demo all setup build build-san build-fuzz build-tsan test test-cpp test-san test-tsan test-python \
        test-python-san \
        test-long test-fuzz fuzz clean

all: build

setup:
	@scripts/setup.sh

$(BUILD)/build.ninja: CMakeLists.txt | setup
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo

$(BUILD_SAN)/build.ninja: CMakeLists.txt | setup
	cmake -S . -B $(BUILD_SAN) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug -DKVL_SANITIZE=ON -DKVL_BUILD_BENCH=OFF

build: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

build-san: setup $(BUILD_SAN)/build.ninja
	cmake --build $(BUILD_SAN) -j $(JOBS)

# GCC's flow analysis under -fsanitize=thread warns where the plain build
# does not (maybe-uninitialized): its warnings do not stop this build.
$(BUILD_TSAN)/build.ninja: CMakeLists.txt | setup
	cmake -S . -B $(BUILD_TSAN) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(REPORT_ONLY_DEBUG) -DKVL_TSAN=ON \
	  -DKVL_BUILD_BENCH=OFF -DKVL_WERROR=OFF

build-tsan: setup $(BUILD_TSAN)/build.ninja
	cmake --build $(BUILD_TSAN) -j $(JOBS) --target $(TSAN_TESTS)

# The libFuzzer build: clang, fuzzer coverage and the sanitizers, the engine
# and the fuzz targets only. Clang's own warnings do not stop it.
$(BUILD_FUZZ)/build.ninja: CMakeLists.txt | setup
	CC=clang-19 CXX=clang++-19 cmake -S . -B $(BUILD_FUZZ) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(REPORT_ONLY_DEBUG) \
	  -DKVL_FUZZ=ON -DKVL_WERROR=OFF -DKVL_BUILD_TESTS=OFF -DKVL_BUILD_BENCH=OFF

build-fuzz: setup $(BUILD_FUZZ)/build.ninja
	cmake --build $(BUILD_FUZZ) -j $(JOBS) --target $(FUZZ_TARGETS)

test-cpp: build
	cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS)

# Leaks are reported. The embedded interpreter allocates every object with
# malloc (PYTHONMALLOC), so that the leak check sees and scans Python objects
# too; tests/cpp/lsan_cpython.supp names what CPython itself leaves at its
# end (interned strings) and why.
test-san: build-san
	cd $(BUILD_SAN) && PYTHONMALLOC=malloc LSAN_OPTIONS=suppressions=$(CURDIR)/tests/cpp/lsan_cpython.supp \
	  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j $(TEST_JOBS)

# Each threaded suite runs whole; the first race reported fails it.
test-tsan: build-tsan
	@for t in $(TSAN_TESTS); do \
	  echo "== $$t"; \
	  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 $(BUILD_TSAN)/tests/cpp/$$t --gtest_brief=1 || exit 1; \
	done

# The Python tests run JOBS at a time when pytest-xdist is installed (each
# test makes its own workspace, and every worker is a process of its own),
# one at a time otherwise.
PYTEST_PARALLEL = $$($(PY) -c 'import xdist' 2>/dev/null && echo "-n $(JOBS)")

# pytest exits 5 when it collects nothing: not a failure while tests/python is
# empty; nor is a tree that has no tests/python yet.
test-python: build
	@if [ -d tests/python ]; then \
	  $(PY) -m pytest -q $(PYTEST_PARALLEL) tests/python; rc=$$?; [ $$rc -eq 0 -o $$rc -eq 5 ]; \
	else echo "test-python: no tests/python, nothing to run"; fi

# The Python tests marked never_crash, against the sanitizer build of the
# module (only that target is built): the interpreter is not instrumented,
# so the sanitizer runtime is preloaded (with the C++ runtime, whose throw it
# intercepts), into the second interpreters the tests start as well. Python-
# level capture only, so that a sanitizer report reaches the terminal. These
# run one at a time: side by side, the leak checker's tracer of the second
# interpreters some tests start crashed now and then (signal 11) under load.
# Leaks are reported, in every interpreter that exits (as in test-san: every
# Python object a malloc block, CPython's own leftovers suppressed); the
# list of suppressions used is not printed, as tests compare a second
# interpreter's stderr.
test-python-san: setup $(BUILD_SAN)/build.ninja
	cmake --build $(BUILD_SAN) -j $(JOBS) --target kovrel
	KVL_BUILD_DIR=$(CURDIR)/$(BUILD_SAN) PYTHONMALLOC=malloc \
	  LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libstdc++.so)" \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/tests/cpp/lsan_cpython.supp:print_suppressions=0 \
	  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  $(PY) -m pytest -q --capture=sys -m never_crash tests/python

# Each fuzz target starts from its seed corpus (fuzz/corpus/<target>, which
# also keeps the inputs of faults found) and runs for FUZZ_SECONDS; new
# inputs go to build-fuzz/corpus/<target>, a failing one to build-fuzz/.
# A leak in an input fails the run (the targets start no interpreter).
# The targets run side by side, each writing build-fuzz/<target>.log; the
# log of a target that fails is printed whole, the others' final figures.
test-fuzz fuzz: build-fuzz
	@pids=""; for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(BUILD_FUZZ)/corpus/$$t; \
	  ASAN_OPTIONS=detect_leaks=1 $(BUILD_FUZZ)/fuzz/$$t -max_total_time=$(FUZZ_SECONDS) \
	    -max_len=1048576 -rss_limit_mb=4096 -timeout=30 -print_final_stats=1 \
	    -artifact_prefix=$(BUILD_FUZZ)/ $(BUILD_FUZZ)/corpus/$$t fuzz/corpus/$$t > $(BUILD_FUZZ)/$$t.log 2>&1 & \
	  pids="$$pids $$!"; \
	done; \
	failed=0; set -- $(FUZZ_TARGETS); for pid in $$pids; do \
	  t=$$1; shift; \
	  if wait $$pid; then echo "== $$t: passed"; grep -E '^stat::(number_of_executed_units|peak_rss_mb)' $(BUILD_FUZZ)/$$t.log; \
	  else echo "== $$t: FAILED"; cat $(BUILD_FUZZ)/$$t.log; failed=1; fi; \
	done; exit $$failed

test-long: build
	cd $(BUILD) && KVL_TEST_ROUNDS=$(LONG_ROUNDS) ctest --output-on-failure -L long --timeout 7200

test: test-cpp test-san test-tsan test-fuzz test-python test-python-san

clean:
	rm -rf $(BUILD) $(BUILD_SAN) $(BUILD_FUZZ) $(BUILD_TSAN)

# The demo needs the module only: no test program or benchmark is built.
demo: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target kovrel
	PYTHONPATH=$(CURDIR)/$(BUILD) $(PY) examples/demo.py
