# Top-level convenience targets. The real build is CMake in build/.
BUILD ?= build
JOBS  ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKROV_WERROR=ON

.PHONY: all deps configure build run test sanitize fuzz bench clean

all: build

deps:
	@./scripts/install-deps

# Configure whenever the generated build system is missing, not only when
# there is no cache: a configure that failed (say, before the packages were
# installed) leaves CMakeCache.txt without a Makefile, and nothing could
# build from there. A plain `make` on a machine without the packages names
# them and says how to install them.
configure:
	@./scripts/install-deps --check
	@test -f $(BUILD)/Makefile -a -f $(BUILD)/CMakeCache.txt || \
	    cmake -S . -B $(BUILD) $(CMAKE_FLAGS) || \
	    { echo "configure failed; the packages the build needs: make deps (as root)" >&2; exit 1; }

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: deps build
	cd station && exec ../$(BUILD)/krov autoexec.lum

test: deps build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

# Debug build with AddressSanitizer and UndefinedBehaviorSanitizer (ucontext switching).
sanitize: deps
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DKROV_SANITIZE=ON -DKROV_WERROR=ON
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ctest --output-on-failure -j $(JOBS) --timeout 900

# libFuzzer targets with clang in build-fuzz/ (fuzz/fuzz_*.cpp, seeds in fuzz/corpus/).
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKROV_FUZZ=ON
	cmake --build build-fuzz -j $(JOBS)

bench: deps build
	$(BUILD)/bench/krov_bench

clean:
	rm -rf $(BUILD) build-asan build-fuzz
