# make check: install what is missing, build with the sanitizers, run every test.
# make check-release: build optimised, run its unit cases and the end-to-end targets labelled
#   e2e-release (cmake/QmTest.cmake; the list is in README.md). .ci/run runs both checks.
# Both print the ten slowest cases at their end (scripts/run-tests).
# make bench: install what is missing, build optimised, run every benchmark.
# make demo: a one-machine cluster under build/demo runs a sample job (as root; scripts/demo).
# make throughput: the throughput of a scratch cluster, one line (as root; bench/throughput).
# make scale: the cost of a large queue of held jobs in a scratch cluster, one line (as root;
#   bench/scale).
# make fuzz: build the fuzz targets with clang's fuzzing engine in build/fuzz and run each for
#   FUZZ_SECONDS (default 60; FUZZ_TARGETS names a subset); fails on any crash, sanitizer report,
#   leak, input over 1 s or over 256 MiB (scripts/run-fuzz).
JOBS ?= $(shell nproc)
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))
CHECK_DIR := build/check
RELEASE_DIR := build/release
FUZZ_DIR := build/fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=

.PHONY: check check-release bench deps build-check build-release demo throughput scale build-fuzz fuzz

deps:
	@scripts/install-deps

# Line tables only (-g1): the sanitizers' reports name every frame's file and line, and the tree
# is half the size. The benchmarks are built by the optimised build only.
build-check: deps
	cmake -S . -B $(CHECK_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
	  -DQM_SANITIZE=ON -DQM_WERROR=ON -DQM_BENCH=OFF
	cmake --build $(CHECK_DIR) -j $(JOBS)

check: build-check
	scripts/run-tests $(CHECK_DIR) -j $(TEST_JOBS)

check-release: build-release
	scripts/run-tests $(RELEASE_DIR) -j $(TEST_JOBS) -L '^(unit|e2e-release)$$'

build-release: deps
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
	  -DQM_SANITIZE=OFF -DQM_BENCH=ON
	cmake --build $(RELEASE_DIR) -j $(JOBS)

# The interface's benchmarks need an X server: without DISPLAY each gets a private Xvfb.
bench: build-release
	@set -e; for b in $(RELEASE_DIR)/bench/*/bench_*; do \
	  [ -x "$$b" ] || continue; echo "== $$b"; \
	  case "$$(basename "$$b")" in bench_gui_*) [ -n "$${DISPLAY:-}" ] || { xvfb-run -a "$$b"; continue; };; esac; \
	  "$$b"; done

demo:
	@JOBS=$(JOBS) scripts/demo

throughput: build-release
	bench/throughput/throughput --build $(RELEASE_DIR)

scale: build-release
	bench/scale/scale --build $(RELEASE_DIR)

build-fuzz: deps
	cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DQM_SANITIZE=ON -DQM_FUZZ=ON -DQM_BENCH=OFF
	cmake --build $(FUZZ_DIR) --target qm_fuzz -j $(JOBS)

fuzz: build-fuzz
	scripts/run-fuzz $(FUZZ_DIR) $(FUZZ_SECONDS) $(FUZZ_TARGETS)
