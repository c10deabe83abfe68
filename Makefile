# Thin wrapper over CMake/CTest. `make run` and `make test` work on a fresh machine.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build test run bench test-sanitize test-thread clean

all: build

deps:
	./scripts/install-deps

configure:
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)

build: deps configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	./scripts/run-tests $(BUILD_DIR)

test-sanitize:
	$(MAKE) test BUILD_DIR=build-asan CMAKE_FLAGS="-DSANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug"

# The kernel's concurrency under ThreadSanitizer (CI runs it beside `make test`).
test-thread:
	$(MAKE) test BUILD_DIR=build-tsan CMAKE_FLAGS="-DSANITIZE=thread -DCMAKE_BUILD_TYPE=Debug -DTARV_ONLY='zrlib/core/kernel;zrlib/core/clock;zrlib/core/util;qov/common;qov/cache'"

run: build
	./scripts/run-all $(BUILD_DIR)

bench: build
	./scripts/run-bench $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) build-asan build-tsan
