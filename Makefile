# kovrel: build and test entry points. `make test` prepares the machine
# (scripts/setup.sh, quick when already done), builds the engine and its
# tests twice (plain, and with AddressSanitizer + UndefinedBehaviorSanitizer)
# and runs every test.
SHELL := /bin/bash
VENV := $(CURDIR)/.venv
PY := $(VENV)/bin/python
JOBS ?= $(shell nproc)
BUILD := build
BUILD_SAN := build-san
# Programs labelled "long" run a bounded number of rounds under `make test`;
# `make test-long` runs them at full length.
CMAKE_FLAGS := -G Ninja -DPython3_EXECUTABLE=$(PY)

.PHONY: all setup build build-san test test-cpp test-san test-python clean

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

test-cpp: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Python's own allocations are not instrumented; its interpreter keeps
# memory alive until exit on purpose, so leak reports are off.
test-san: build-san
	cd $(BUILD_SAN) && ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j $(JOBS)

# pytest exits 5 when it collects nothing: not a failure while tests/python is
# empty; nor is a tree that has no tests/python yet.
test-python: build
	@if [ -d tests/python ]; then \
	  $(PY) -m pytest -q tests/python; rc=$$?; [ $$rc -eq 0 -o $$rc -eq 5 ]; \
	else echo "test-python: no tests/python, nothing to run"; fi

test: test-cpp test-san test-python

clean:
	rm -rf $(BUILD) $(BUILD_SAN)
