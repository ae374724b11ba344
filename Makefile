# Convenience targets over CMake. `make demo` builds and runs the example;
# `make test` builds everything and runs every test.
BUILD ?= build
SANITIZE_BUILD ?= build-sanitize
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps demo test test-sanitize windows fuzz bench clean

# The command-line tool's libraries, from Debian's packages, when missing.
deps:
	@dpkg -s libcli11-dev nlohmann-json3-dev >/dev/null 2>&1 || \
	  (apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y libcli11-dev nlohmann-json3-dev)

all: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

demo: all
	cd $(BUILD) && ./examples/korbase_demo

test: all
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-sanitize: deps
	cmake -S . -B $(SANITIZE_BUILD) -DCMAKE_BUILD_TYPE=Debug -DKORBASE_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	cd $(SANITIZE_BUILD) && ctest --output-on-failure -j $(JOBS)

# korbase.dll for 32-bit Windows, cross-built with MinGW-w64 and tested under
# Wine (both installed from Debian's packages when missing).
windows:
	scripts/windows.sh

# The fuzz targets, built with clang and libFuzzer, each run for a bounded
# time (FUZZ_SECONDS, default 20) from the committed seed corpus.
fuzz:
	fuzz/run.sh

# The benchmarks beside SQLite, LMDB and Berkeley DB (BENCH_ARGS, for
# instance --sizes 10000,100000).
bench:
	bash bench/run.sh $(BENCH_ARGS)

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD)
