# make        install what is missing and build everything (build/q9), no tests
# make run    ... and run the tracker in the foreground
# make test   ... and run every test, in the normal build and under ASan + UBSan
# make demo   ... and write a year of made-up activity into build/demo to try the dashboard on
# make install     ... and install Q9 under PREFIX (default /usr/local; DESTDIR for a staging root)
# make uninstall   remove what make install put under PREFIX (people's data stays)
# make deb         build the Debian package build-deb/q9_<version>_<arch>.deb
# make bench  install the benchmarks' tools (nginx, wrk, hyperfine, ...), build, and print what
#             running Q9 costs beside each reference measured in the same run (about 10 minutes)
# make fuzz   install clang-19 and libFuzzer, build every target in fuzz/ under ASan + UBSan and run
#             each for FUZZ_SECONDS (60 by default); any finding fails
# make faults the crash loop (1,000 kills), storage faults swept through a failing VFS, damaged
#             starts and the attack suites, with their figures at the end (about half an hour)
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
FUZZ_SECONDS ?= 60
PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: all build deps web extension run test test-normal test-asan demo install uninstall deb bench fuzz faults clean

all: build

deps:
	@bash scripts/deps.sh

# The dashboard page, built into web/dist/app before the executable embeds it.
web: deps
	@bash scripts/web.sh

# The browser extension, built into build/extension/ and into the page's files after the page.
extension: deps web
	@bash scripts/extension.sh

build: deps web extension
	@cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	@ninja -C build -j $(JOBS)

run: build
	./build/q9

test: test-normal test-asan

test-normal: build
	cd build && ctest --output-on-failure --timeout 600 -j $(JOBS)

test-asan: deps web extension
	@cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQ9_SANITIZE=ON $(CMAKE_FLAGS) >/dev/null
	@ninja -C build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure --timeout 600 -j $(JOBS)

demo: build
	rm -rf build/demo
	mkdir -p -m 700 build/demo/q9
	./build/bench/gen --years 1 build/demo/q9/q9.db
	@echo "try it: XDG_DATA_HOME=$(CURDIR)/build/demo ./build/q9 --open"

# The installed executable carries no debug information; the build folder's copy keeps it.
install: build
	DESTDIR="$(DESTDIR)" cmake --install build --prefix "$(PREFIX)" --strip

uninstall: build
	DESTDIR="$(DESTDIR)" bash packaging/uninstall.sh build "$(PREFIX)"

# The package is built apart from the development build, with Debian's hardening flags, and
# holds only what the install rules install.
deb: deps web extension
	@export DEB_BUILD_MAINT_OPTIONS=hardening=+all; \
	  cmake -S . -B build-deb -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_FLAGS="$$(dpkg-buildflags --get CFLAGS) $$(dpkg-buildflags --get CPPFLAGS)" \
	  -DCMAKE_CXX_FLAGS="$$(dpkg-buildflags --get CXXFLAGS) $$(dpkg-buildflags --get CPPFLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$$(dpkg-buildflags --get LDFLAGS)" $(CMAKE_FLAGS) >/dev/null
	@ninja -C build-deb -j $(JOBS) q9 q9_package_files
	@rm -f build-deb/*.deb
	cd build-deb && cpack -G DEB
	@ls build-deb/*.deb

bench: build
	@bash scripts/bench-deps.sh
	python3 bench/bench.py --build build

fuzz: deps
	@bash scripts/fuzz-deps.sh
	@cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 -DQ9_FUZZ=ON $(CMAKE_FLAGS) >/dev/null
	@ninja -C build-fuzz -j $(JOBS) fuzz_targets
	@bash scripts/fuzz.sh build-fuzz $(FUZZ_SECONDS)

faults: build
	@bash scripts/faults.sh build

clean:
	rm -rf build build-asan build-deb build-fuzz web/dist
