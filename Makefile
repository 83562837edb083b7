# Entry points. `make run` and `make test` set up a fresh Debian 12 machine first (as root).
BUILD     ?= build
JOBS      ?= $(shell nproc)
CMAKE_ARGS ?=

export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime
# One build of the tree fills well under a gigabyte of cache; the cap leaves room for the sanitizer builds
# without letting the cache crowd the disk the build itself needs.
export CCACHE_MAXSIZE ?= 2G

.PHONY: all deps configure build test test-asan test-tsan fuzz fuzz-smoke run bench clean

all: build

deps:
	@./scripts/install-deps.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_ARGS)

configure: deps $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# FUZZ_SMOKE=0 leaves out the short fuzz run that follows the tests.
FUZZ_SMOKE ?= 1
FUZZ_SECONDS ?= 5

# The fuzz run goes first so that the test summary is the last thing printed.
test: build
	if [ "$(FUZZ_SMOKE)" = 1 ]; then $(MAKE) fuzz-smoke; fi
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

test-asan:
	$(MAKE) test BUILD=build-asan FUZZ_SMOKE=0 CMAKE_ARGS="-DDOVREL_SANITIZE=ON -DDOVREL_BENCH=OFF"

# ThreadSanitizer needs clang; clang 16 is the first that compiles libstdc++ 12's std::expected.
build-tsan/build.ninja:
	cmake -S . -B build-tsan -G Ninja -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
	  -DDOVREL_TSAN=ON -DDOVREL_BENCH=OFF

# Reports name functions and lines when an llvm-symbolizer is installed.
TSAN_SYMBOLIZER := $(shell command -v llvm-symbolizer-16 || command -v llvm-symbolizer)

test-tsan: deps build-tsan/build.ninja
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 \
	  $(if $(TSAN_SYMBOLIZER),external_symbolizer_path=$(TSAN_SYMBOLIZER)) $(TSAN_OPTIONS)" \
	  ctest --output-on-failure -j $(JOBS) --timeout 900

build-fuzz/build.ninja:
	cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
	  -DDOVREL_FUZZ=ON -DDOVREL_BENCH=OFF

fuzz: deps build-fuzz/build.ninja
	cmake --build build-fuzz -j $(JOBS)
	./scripts/run-fuzzers.sh build-fuzz 20

# Builds only the fuzz targets and runs each for a few seconds.
fuzz-smoke: deps build-fuzz/build.ninja
	cmake --build build-fuzz -j $(JOBS) --target dovrel_fuzzers
	./scripts/run-fuzzers.sh build-fuzz $(FUZZ_SECONDS)

# MODE=instance starts a whole instance through lumbrant start instead of dovreld alone. PORTS=<n>
# (or DOVREL_RUN_PORTS) moves the ports of either to n and up: five for dovreld alone (and its run
# folder to $(BUILD)/run-<n>), six for an instance.
MODE ?= dovreld
ifneq ($(PORTS),)
export DOVREL_RUN_PORTS := $(PORTS)
endif
run: build
	if [ "$(MODE)" = instance ]; then ./scripts/run-instance.sh $(BUILD); else ./scripts/run-local.sh $(BUILD); fi

bench: build
	./scripts/run-benchmarks.sh $(BUILD)

clean:
	rm -rf $(BUILD) build-asan build-tsan build-fuzz
