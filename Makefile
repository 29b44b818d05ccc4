# Thin wrapper around CMake. `make run` and `make test` are the two commands a user needs.
BUILD      ?= build
ASAN_BUILD ?= build-asan
WINDOWS_BUILD ?= build-windows
WEB_BUILD  ?= build-web
PORTABLE_BUILD ?= build-portable
VERSION    := $(shell grep -m1 '^project' CMakeLists.txt | grep -o '[0-9][0-9.]*' | head -n1)
PREFIX     ?= /usr/local
JOBS       ?= $(shell nproc)
FUZZ_SECONDS ?= 60
# `make package ARCH=arm64` or `ARCH=armhf` cross-builds the package in build-ARCH.
ARCH       ?=
override ARCH := $(filter-out $(shell dpkg --print-architecture 2>/dev/null),$(ARCH))
CROSS_ARCHS := arm64 armhf
# For scripts/make-test.sh, which builds and tests from these.
export BUILD ASAN_BUILD WINDOWS_BUILD WEB_BUILD PORTABLE_BUILD JOBS

.PHONY: all build deps run test unit e2e asan install install-tools package cross-build bench fuzz clean windows package-windows web release

all: build

deps:
	@scripts/install-deps.sh build

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# The program and the sample tool only, with CMake's progress lines and no more.
run:
	@scripts/install-deps.sh run
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target phonsort make_sample_directory -- --no-print-directory
	@scripts/run-sample.sh $(BUILD)

# Every suite, run from a script whose last line is "N passed, M failed" and whose exit
# status follows it (make's own error line is kept off after it).
test:
	@scripts/make-test.sh

# The native Windows console program, cross-built with mingw-w64: build-windows/phonsort.exe
# (with its unit tests, which `make test` runs under Wine).
windows_configure = cmake -S . -B $(WINDOWS_BUILD) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=Release >/dev/null
windows:
	@scripts/install-deps.sh windows
	@$(windows_configure)
	@cmake --build $(WINDOWS_BUILD) -j $(JOBS)

# The browser page, built with emscripten: build-web/phonsort.html, one self-contained file
# (with the core's unit tests for node, which `make test` runs). Its JavaScript optimiser
# finds its modules through NODE_PATH; the compiler's own library cache is Debian's.
web_configure = NODE_PATH=/usr/share/nodejs emcmake cmake -S . -B $(WEB_BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
web:
	@scripts/install-deps.sh web
	@$(web_configure)
	@NODE_PATH=/usr/share/nodejs cmake --build $(WEB_BUILD) -j $(JOBS)

# build-windows/phonsort-VERSION-win64.zip: phonsort.exe, LICENSE.txt, README.txt and MANUAL.txt
# (packaging/windows), built with the program by `make windows`.
package-windows: windows
	@cmake --build $(WINDOWS_BUILD) --target windows_zip
	@echo $(WINDOWS_BUILD)/phonsort-$(VERSION)-win64.zip

# Fuzzes whole runs over arbitrary directory files for FUZZ_SECONDS (clang, libFuzzer).
fuzz:
	@scripts/install-deps.sh test
	@FUZZ_BUILD_DIR=$(CURDIR)/build-fuzz FUZZ_SECONDS=$(FUZZ_SECONDS) SOURCE_DIR=$(CURDIR) tests/scripts/fuzz.sh

# The benchmark table: a Release build, the real binary in a pseudo-terminal and in tmux,
# held head to head to the floor program bench/io_floor (BENCH_PAIRS pairs, 30 or more).
BENCH_RUNS ?= 7
BENCH_PAIRS ?= 40
bench:
	@scripts/install-deps.sh bench
	@cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DPHONSORT_BENCH=ON -DPHONSORT_TESTS=OFF >/dev/null
	@cmake --build build-bench -j $(JOBS)
	@build-bench/bench/run_bench --runs $(BENCH_RUNS) --pairs $(BENCH_PAIRS)

install: build
	@cmake --install $(BUILD) --prefix $(PREFIX)

# The sample directory generator, for tests and demos; never part of the package.
install-tools: build
	@cmake --install $(BUILD) --prefix $(PREFIX) --component sample-tools

# The Debian package, build/phonsort_VERSION_ARCH.deb, or build-ARCH/phonsort_VERSION_ARCH.deb
# for a cross build. Its dependencies are worked out by dpkg-shlibdeps (dpkg-dev), which
# looks at the binary with file(1).
package: $(if $(ARCH),cross-build,build)
	@command -v dpkg-shlibdeps >/dev/null && command -v file >/dev/null || scripts/install-deps.sh test
	@packaging/make_deb.sh $(if $(ARCH),build-$(ARCH),$(BUILD)) $(if $(ARCH),build-$(ARCH),$(BUILD))

# The program alone, built with Debian's cross compiler for ARCH (no tests: they run on
# the build machine, and make test runs the cross-built binary under qemu-user).
cross-build:
	@case " $(CROSS_ARCHS) " in *" $(ARCH) "*) ;; *) echo "ARCH must be one of: $(CROSS_ARCHS)" >&2; exit 2 ;; esac
	@scripts/install-deps.sh cross-$(ARCH)
	@cmake -S . -B build-$(ARCH) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/toolchain-$(ARCH).cmake \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPHONSORT_TESTS=OFF >/dev/null
	@cmake --build build-$(ARCH) -j $(JOBS) --target phonsort

# What a user downloads, in DIST (dist/): the Debian packages for amd64, arm64 and armhf, the
# Windows zip, the browser page, the source tarball and SHA256SUMS over them, the same bytes
# from any clone of the same commit. The programs are built in the build folders above
# (only the programs), with the commit's time as SOURCE_DATE_EPOCH; packaging/release.sh
# packs them.
DIST ?= dist
release: export SOURCE_DATE_EPOCH = $(shell packaging/source_date_epoch.sh .)
release:
	@packaging/release.sh check
	@for deps in build cross-arm64 cross-armhf windows web; do scripts/install-deps.sh $$deps || exit; done
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target phonsort
	@for arch in $(CROSS_ARCHS); do $(MAKE) --no-print-directory cross-build ARCH=$$arch || exit; done
	@$(windows_configure)
	@cmake --build $(WINDOWS_BUILD) -j $(JOBS) --target phonsort
	@$(web_configure)
	@NODE_PATH=/usr/share/nodejs cmake --build $(WEB_BUILD) -j $(JOBS) --target phonsort
	@packaging/release.sh $(DIST) $(BUILD) $(WINDOWS_BUILD) $(WEB_BUILD) $(addprefix build-,$(CROSS_ARCHS))

# Every build folder: the ones above and any build-* beside them (bench, fuzz, release, ...).
clean:
	rm -rf $(DIST) $(BUILD) $(ASAN_BUILD) $(WINDOWS_BUILD) $(WEB_BUILD) $(PORTABLE_BUILD) build-bench build-fuzz \
	  $(addprefix build-,$(CROSS_ARCHS)) $(wildcard build-*/)
