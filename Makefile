# Top-level entry points. `make demo` and `make test` install what is missing,
# configure and build by themselves.
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
RELEASE := build/release
ASAN := build/asan
FUZZ := build/fuzz
FUZZ_SECONDS ?= 30

.PHONY: all setup release asan demo test test-release test-asan fuzz bench clean

all: release

setup:
	@bash scripts/setup.sh

release: setup
	bash scripts/build-release.sh $(RELEASE) $(JOBS) $(CMAKE_FLAGS)

asan: setup
	cmake -S . -B $(ASAN) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSARINE_SANITIZE=ON -DTESSARINE_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(ASAN) -j $(JOBS)

demo: release
	bash scripts/demo.sh $(RELEASE)/src/cli/tessarine

test-release: release
	cd $(RELEASE) && ctest --output-on-failure -j $(JOBS)

test-asan: asan
	cd $(ASAN) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

test: test-release test-asan

fuzz: setup
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSARINE_FUZZ=ON -DTESSARINE_TESTS=OFF -DTESSARINE_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(FUZZ) -j $(JOBS)
	bash scripts/run-fuzzers.sh $(FUZZ)/fuzz $(FUZZ_SECONDS)

bench: release
	bash scripts/run-benchmarks.sh $(RELEASE)/bench

clean:
	rm -rf build
