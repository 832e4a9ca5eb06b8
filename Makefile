# make        install what is missing and build everything (build/q9), no tests
# make run    ... and run the tracker in the foreground
# make test   ... and run every test, in the normal build and under ASan + UBSan
# make demo   ... and write a year of made-up activity into build/demo to try the dashboard on
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all build deps run test test-normal test-asan demo clean

all: build

deps:
	@bash scripts/deps.sh

build: deps
	@cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	@ninja -C build -j $(JOBS)

run: build
	./build/q9

test: test-normal test-asan

test-normal: build
	cd build && ctest --output-on-failure --timeout 600 -j $(JOBS)

test-asan: deps
	@cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQ9_SANITIZE=ON $(CMAKE_FLAGS) >/dev/null
	@ninja -C build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure --timeout 600 -j $(JOBS)

demo: build
	rm -rf build/demo
	mkdir -p -m 700 build/demo/q9
	./build/bench/gen --years 1 build/demo/q9/q9.db
	@echo "try it: XDG_DATA_HOME=$(CURDIR)/build/demo ./build/q9 --open"

clean:
	rm -rf build build-asan
