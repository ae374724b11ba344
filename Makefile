# Convenience targets over CMake. `make demo` builds and runs the example;
# `make test` builds everything and runs every test.
BUILD ?= build
SANITIZE_BUILD ?= build-sanitize
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all demo test test-sanitize windows clean

all:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

demo: all
	cd $(BUILD) && ./examples/korbase_demo

test: all
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-sanitize:
	cmake -S . -B $(SANITIZE_BUILD) -DCMAKE_BUILD_TYPE=Debug -DKORBASE_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	cd $(SANITIZE_BUILD) && ctest --output-on-failure -j $(JOBS)

# korbase.dll for 32-bit Windows, cross-built with MinGW-w64 and tested under
# Wine (both installed from Debian's packages when missing).
windows:
	scripts/windows.sh

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD)
