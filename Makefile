# Entry points. `make run` and `make test` set up a fresh Debian 12 machine first (as root).
BUILD     ?= build
JOBS      ?= $(shell nproc)
CMAKE_ARGS ?=

export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_MAXSIZE ?= 5G

.PHONY: all deps configure build test test-asan fuzz run bench clean

all: build

deps:
	@./scripts/install-deps.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_ARGS)

configure: deps $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

test-asan:
	$(MAKE) test BUILD=build-asan CMAKE_ARGS="-DDOVREL_SANITIZE=ON -DDOVREL_BENCH=OFF"

fuzz: deps
	cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DDOVREL_FUZZ=ON -DDOVREL_BENCH=OFF
	cmake --build build-fuzz -j $(JOBS)
	./scripts/run-fuzzers.sh build-fuzz 20

run: build
	./scripts/run-local.sh $(BUILD)

bench: build
	./scripts/run-benchmarks.sh $(BUILD)

clean:
	rm -rf $(BUILD) build-asan build-fuzz
