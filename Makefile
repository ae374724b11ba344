# Convenience targets over CMake. `make` builds the library and the
# korbase tool; `make demo` builds and runs the example (the library and
# the example only); `make test` builds everything and runs every test.
BUILD ?= build
SANITIZE_BUILD ?= build-sanitize
TSAN_BUILD ?= build-tsan
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all configure deps demo test test-sanitize test-tsan windows fuzz bench package check-package storm clean

# The first rule is what a bare `make` does: the library and the tool, with
# the tool's manual page where help2man made that target.
all: configure
	cmake --build $(BUILD) -j $(JOBS) --target korbase korbase_cli
	@if grep -q '^korbase_man:' $(BUILD)/Makefile 2>/dev/null; then \
	  cmake --build $(BUILD) --target korbase_man; fi

# The command-line tool's libraries and help2man (for its manual page),
# from Debian's packages, when missing.
deps:
	@dpkg -s libcli11-dev nlohmann-json3-dev help2man >/dev/null 2>&1 || \
	  (apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y libcli11-dev nlohmann-json3-dev help2man)

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

demo: configure
	cmake --build $(BUILD) -j $(JOBS) --target korbase_demo
	cd $(BUILD) && ./examples/korbase_demo

test: configure
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The Python package's tests (python/tests) against the library and the tool
# built here, with Debian's python3 and python3-pytest (installed when missing).
.PHONY: test-python
test-python: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS) --target korbase korbase_cli
	python/tests/run.sh $(BUILD)

test-sanitize: deps
	cmake -S . -B $(SANITIZE_BUILD) -DCMAKE_BUILD_TYPE=Debug -DKORBASE_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	cd $(SANITIZE_BUILD) && ctest --output-on-failure -j $(JOBS)

# The threaded tests, and the quick tests of the state that threads share,
# under ThreadSanitizer: any report fails the run.
TSAN_TESTS = thread_stress_test thread_contract_test api_open_table_test lock_pump_test \
  lock_trace_test lock_ladder_test files_naming_test config_settings_test
test-tsan:
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORBASE_TSAN=ON $(CMAKE_FLAGS)
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(TSAN_TESTS)
	@set -e; for t in $(TSAN_TESTS); do \
	  echo "== $$t"; TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" $(TSAN_BUILD)/tests/$$t --gtest_brief=1; \
	done

# korbase.dll for 32-bit Windows, cross-built with MinGW-w64 and tested under
# Wine (both installed from Debian's packages when missing).
windows:
	scripts/windows.sh

# The fuzz targets, built with clang and libFuzzer, each run for a bounded
# time (FUZZ_SECONDS, default 20) from the committed seed corpus.
fuzz:
	fuzz/run.sh

# The benchmarks beside SQLite, LMDB and Berkeley DB (BENCH_ARGS, for
# instance --sizes 10000,100000 or --cpus 9-14; the build takes JOBS jobs).
bench:
	JOBS=$(JOBS) bash bench/run.sh $(BENCH_ARGS)

# The Debian package (build/korbase_<version>_<arch>.deb) of what
# `cmake --install` installs, with stripped binaries; dpkg-shlibdeps (from
# dpkg-dev) works out its dependencies.
package: all
	@dpkg -s dpkg-dev file >/dev/null 2>&1 || \
	  (apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y dpkg-dev file)
	cmake --build $(BUILD) --target package

# Installs into a temporary prefix and builds programs outside the tree
# against it, then builds and checks the package and the manual page
# (the script installs what it needs when missing).
check-package: all
	scripts/check_packaging.sh $(BUILD)

# The storm of killed writers for minutes rather than seconds
# (STORM_SECONDS, default 180).
STORM_SECONDS ?= 180
storm: configure
	cmake --build $(BUILD) -j $(JOBS) --target sharing_kill_sweep_test
	STORM_SECONDS=$(STORM_SECONDS) $(BUILD)/tests/sharing_kill_sweep_test --gtest_filter='KillStorm.*'

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(TSAN_BUILD)
