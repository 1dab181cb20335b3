# Wraps CMake: `make run` builds and runs the system, `make test` builds with sanitizers and runs CTest,
# `make bench` builds optimised benchmarks and runs them. Each first installs what the machine lacks.
JOBS ?= $(shell nproc)
BUILD ?= build
TEST_BUILD ?= build-test
BENCH_BUILD ?= build-bench

.PHONY: all deps build run test bench clean

all: build

deps:
	tools/install-deps

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQELO_TESTS=OFF -DQELO_INSTALL_ROOT=$(CURDIR)/$(BUILD)/root
	cmake --build $(BUILD) -j $(JOBS)

run: build
	tools/run $(BUILD)

test: deps
	cmake -S . -B $(TEST_BUILD) -DCMAKE_BUILD_TYPE=Debug -DQELO_SANITIZE=ON -DQELO_INSTALL_ROOT=$(CURDIR)/$(TEST_BUILD)/root
	cmake --build $(TEST_BUILD) -j $(JOBS)
	cd $(TEST_BUILD) && ctest --output-on-failure -j $(JOBS)

bench: deps
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DQELO_BENCH=ON -DQELO_TESTS=OFF -DQELO_INSTALL_ROOT=$(CURDIR)/$(BENCH_BUILD)/root
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	@set -e; for b in $$(cat $(BENCH_BUILD)/bench-programs.txt); do echo "== $$b"; "$$b"; done

clean:
	rm -rf $(BUILD) $(TEST_BUILD) $(BENCH_BUILD)
