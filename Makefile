BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps configure build run test bench package test-asan fuzz-build clean

deps:
	scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	scripts/run-app $(BUILD)/skevlin

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# A Debian package of the build (release builds: `make package CMAKE_FLAGS=-DCMAKE_BUILD_TYPE=Release`).
package: build
	cd $(BUILD) && cpack -G DEB

bench: build
	bench/run $(BUILD)

test-asan:
	$(MAKE) test BUILD=build-asan CMAKE_FLAGS="-DSKEVLIN_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug $(CMAKE_FLAGS)"

# The libFuzzer targets of the CSV loader and the configuration reader (clang); run them as
# fuzz/CMakeLists.txt shows.
fuzz-build: deps
	cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DSKEVLIN_FUZZ=ON -DSKEVLIN_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build build-fuzz -j $(JOBS) --target fuzz_csv_loader fuzz_config fuzz_gzip_input

clean:
	rm -rf $(BUILD) build-asan build-fuzz
