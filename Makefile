# The front door.
#   make        install what is missing (Debian packages) and build everything
#   make demo   pack the sample application into build/demo/hello.exe and run it under Wine
#   make test   the whole test suite (ctest; Wine runs the Windows programs)
#   make bench  the benchmark (speed, memory, size, and against caxa);
#               BENCH_ROWS="ffmpeg tree" runs only those groups (of: unpack startup memory
#               stub pack defaultpack frames build ffmpeg node tree mix)
#   make install PREFIX=DIR   DIR/bin/onefile-pack(.exe) and the CMake package, DIR/lib/cmake/onefile
#   make fuzz   every fuzz target for FUZZ_SECONDS (default 300), one after another;
#               FUZZ_CLOCK=cpu counts each target's CPU time instead of the wall clock;
#               FUZZ_TARGETS="a b" runs only those targets

SHELL := /bin/bash
ROOT := $(abspath .)
BUILD := $(ROOT)/build
ZSTD_SRC := $(BUILD)/deps/libzstd-1.5.4+dfsg2
JOBS ?= $(shell nproc)
WINESERVER := $(shell command -v wineserver 2>/dev/null || echo /usr/lib/wine/wineserver)
export WINEPREFIX := $(BUILD)/wineprefix
export WINEDEBUG := -all
export WINEDLLOVERRIDES := mscoree,mshtml=
PREFIX ?= /usr/local
FUZZ_SECONDS ?= 300
FUZZ_CLOCK ?= wall
FUZZ_TARGETS ?=
CMAKE_COMMON := -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_EXTRA)

.PHONY: all deps host win demo test bench install fuzz clean
# The Windows side first: it makes the launcher stub that the host's builder carries.
all: win host

deps:
	@bash scripts/install-deps.sh
	@bash scripts/fetch-zstd-source.sh $(BUILD)/deps

CONFIGURE_HOST := cmake -S . -B $(BUILD)/host $(CMAKE_COMMON) >/dev/null
CONFIGURE_WIN := cmake -S . -B $(BUILD)/win $(CMAKE_COMMON) -DZSTD_SOURCE_DIR=$(ZSTD_SRC) \
  -DCMAKE_TOOLCHAIN_FILE=$(ROOT)/cmake/mingw-w64.cmake >/dev/null

host: deps win
	@$(CONFIGURE_HOST)
	@cmake --build $(BUILD)/host -j $(JOBS)

win: deps
	@$(CONFIGURE_WIN)
	@cmake --build $(BUILD)/win -j $(JOBS)

demo: all
	@bash demo/run-demo.sh

# One wineserver stays up for the whole run, so that each of the many starts is cheap.
test: all
	@tests/wine-run cmd /c exit 0 >/dev/null 2>&1 || true
	@$(WINESERVER) -p; status=0; \
	  ctest --test-dir $(BUILD)/win --output-on-failure -j $(JOBS) $(CTEST_ARGS) || status=$$?; \
	  $(WINESERVER) -k 2>/dev/null || true; exit $$status

bench: all
	@bash scripts/install-deps.sh --bench
	@bash bench/run.sh

# Builds only what it installs: the Windows builder (with the stub and run mode's module
# it carries, which the Linux builder carries too) and the Linux builder; no test program.
install: deps
	@$(CONFIGURE_WIN)
	@cmake --build $(BUILD)/win -j $(JOBS) --target onefile_pack_windows
	@$(CONFIGURE_HOST)
	@cmake --build $(BUILD)/host -j $(JOBS) --target onefile-pack
	@cmake --install $(BUILD)/host --prefix "$(PREFIX)"

# Debian's clang with libFuzzer, ASan and UBSan, in a build of its own (build/fuzz).
fuzz: all
	@bash scripts/install-deps.sh --fuzz
	@cmake -S . -B $(BUILD)/fuzz $(CMAKE_COMMON) -DONEFILE_FUZZ=ON -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
	  -DONEFILE_PACK_OUTPUT_DIR=$(BUILD)/fuzz/bin >/dev/null
	@cmake --build $(BUILD)/fuzz -j $(JOBS) --target onefile_fuzz_targets
	@FUZZ_CLOCK=$(FUZZ_CLOCK) bash fuzz/run.sh $(BUILD)/fuzz $(FUZZ_SECONDS) $(FUZZ_TARGETS)

clean:
	rm -rf $(BUILD)/host $(BUILD)/win $(BUILD)/kit $(BUILD)/bin $(BUILD)/demo
