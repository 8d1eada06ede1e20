# Front door: every target installs what it needs first.
JOBS      ?= $(shell nproc)
BUILD     ?= build
BENCHDIR  ?= build-bench
TSANDIR   ?= build-tsan
TARGETDIR ?= build-mips
FUZZDIR   ?= build-fuzz
OPTDIR    ?= build-o2
# Empty: scripts/run-fuzz gives each target its share of about 10 minutes.
FUZZ_SECONDS ?=

# The build tools are make too: keep their "Entering directory" lines out.
CMAKE_BUILD = cmake --build $(1) -j $(JOBS) $(2) -- --no-print-directory

.PHONY: all bootstrap configure build test run bench tsan test-target test-o2 fuzz clean

all: build

bootstrap:
	@scripts/bootstrap

# Bootstrap installs cmake and the compilers, so nothing configures before it
# has run, at any -j: the cache waits for it (order only: a bootstrap that
# finds everything installed does not make the cache stale).
$(BUILD)/CMakeCache.txt: | bootstrap
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Debug

configure: $(BUILD)/CMakeCache.txt

build: configure
	$(call CMAKE_BUILD,$(BUILD))

test: build
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure --timeout 300 $(CTEST_ARGS)

run: configure
	$(call CMAKE_BUILD,$(BUILD),--target knoltd knoltctl)
	$(BUILD)/host/knoltd $(RUN_ARGS)

bench: bootstrap
	@scripts/bootstrap --bench
	cmake -S . -B $(BENCHDIR) -DCMAKE_BUILD_TYPE=Release -DKNOLT_SANITIZE=OFF -DBUILD_TESTING=OFF
	$(call CMAKE_BUILD,$(BENCHDIR))
	@set -e; for b in $(BENCHDIR)/bench/*_bench; do [ -x "$$b" ] || continue; echo "== $$b"; $$b $(BENCH_ARGS); done

tsan: bootstrap
	cmake -S . -B $(TSANDIR) -DCMAKE_BUILD_TYPE=Debug -DKNOLT_SANITIZE=OFF -DKNOLT_TSAN=ON -DKNOLT_BENCH=OFF
	$(call CMAKE_BUILD,$(TSANDIR))
	cd $(TSANDIR) && ctest -j $(JOBS) --output-on-failure --timeout 300 -L tsan

# The target leg: 32-bit big-endian MIPS under qemu-user (Debian ships no
# sanitizer runtimes for it). -O1 runs optimised code as the target does and
# is about three times faster under emulation than -O0.
test-target: bootstrap
	cmake -S . -B $(TARGETDIR) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/toolchain-mips.cmake \
	  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG="-g -O1" -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
	  -DKNOLT_SANITIZE=OFF -DKNOLT_BENCH=OFF
	$(call CMAKE_BUILD,$(TARGETDIR))
	cd $(TARGETDIR) && ctest -j $(JOBS) --output-on-failure --timeout 600 --no-tests=error -LE netns $(CTEST_ARGS)

# The optimised leg: code that only works unoptimised fails here. Without
# sanitizers, the optimiser sees the code as it ships.
test-o2: bootstrap
	cmake -S . -B $(OPTDIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKNOLT_SANITIZE=OFF
	$(call CMAKE_BUILD,$(OPTDIR))
	cd $(OPTDIR) && ctest -j $(JOBS) --output-on-failure --timeout 300 $(CTEST_ARGS)

# The fuzz build is its own tree (clang, libFuzzer); nothing to build while
# there are no targets.
fuzz: bootstrap
	@if ls fuzz/*_fuzz.cpp >/dev/null 2>&1; then \
	  cmake -S . -B $(FUZZDIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-14 \
	    -DCMAKE_CXX_COMPILER=clang++-14 -DKNOLT_FUZZ=ON && \
	  $(call CMAKE_BUILD,$(FUZZDIR),--target knolt_fuzzers); \
	fi
	@FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/run-fuzz $(FUZZDIR)

clean:
	rm -rf $(BUILD) $(BENCHDIR) $(TSANDIR) $(TARGETDIR) $(OPTDIR) $(FUZZDIR)
