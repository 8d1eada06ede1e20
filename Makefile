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
# make test-load: how many runs of the whole suite under load.
LOAD_RUNS ?= 5

# These targets are what CI runs: a warning stops their builds. A build tree
# configured by hand keeps warnings as warnings (KNOLT_WERROR=OFF).
WERROR = -DKNOLT_WERROR=ON

# The build tools are make too: keep their "Entering directory" lines out.
CMAKE_BUILD = cmake --build $(1) -j $(JOBS) $(2) -- --no-print-directory
# $(call TIMED,LEG STEP,COMMAND): runs the command, then says how long it
# took ("== time native compile: 42 s"; .ci/run sums these up).
TIMED = s=$$(date +%s); $(2); rc=$$?; echo "== time $(1): $$(( $$(date +%s) - s )) s"; exit $$rc

.PHONY: all bootstrap configure build test test-load run bench tsan test-target test-o2 fuzz clean

all: build

bootstrap:
	@scripts/bootstrap

# Bootstrap installs cmake and the compilers, so nothing configures before it
# has run, at any -j: the cache waits for it (order only: a bootstrap that
# finds everything installed does not make the cache stale).
$(BUILD)/CMakeCache.txt: | bootstrap
	@$(call TIMED,native configure,cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Debug $(WERROR))

# A tree configured by hand before gets the make targets' warnings.
configure: $(BUILD)/CMakeCache.txt
	@grep -q '^KNOLT_WERROR:BOOL=ON' $(BUILD)/CMakeCache.txt || cmake -S . -B $(BUILD) $(WERROR)

build: configure
	@$(call TIMED,native compile,$(call CMAKE_BUILD,$(BUILD)))

test: build
	@$(call TIMED,native test,cd $(BUILD) && ctest -j $(JOBS) --output-on-failure --timeout 300 $(CTEST_ARGS))

# The whole suite, unit and netns, LOAD_RUNS times, each beside a CPU load
# on every core: tests that hold only on an idle machine fail here. Every
# run goes to the end; the failures of all runs are listed at the end.
test-load: build
	@scripts/test-load $(BUILD) $(LOAD_RUNS) $(JOBS) $(CTEST_ARGS)

run: configure
	$(call CMAKE_BUILD,$(BUILD),--target knoltd knoltctl)
	$(BUILD)/host/knoltd $(RUN_ARGS)

# The crypto benchmark's fair baseline: OpenSSL without AES-NI, PCLMULQDQ
# and the SHA extensions, software against software.
OPENSSL_MASK = ~0x200000200000000:~0x20000000

bench: bootstrap
	@scripts/bootstrap --bench
	cmake -S . -B $(BENCHDIR) -DCMAKE_BUILD_TYPE=Release -DKNOLT_SANITIZE=OFF -DBUILD_TESTING=OFF $(WERROR)
	$(call CMAKE_BUILD,$(BENCHDIR))
	@set -e; for b in $(BENCHDIR)/bench/*_bench; do [ -x "$$b" ] || continue; echo "== $$b"; \
	  case $$b in \
	    */crypto_bench) OPENSSL_ia32cap="$(OPENSSL_MASK)" $$b $(BENCH_ARGS); \
	      echo "== $$b (OpenSSL unmasked, for information)"; $$b $(BENCH_ARGS);; \
	    *) $$b $(BENCH_ARGS);; \
	  esac; done

tsan: bootstrap
	@$(call TIMED,tsan configure,cmake -S . -B $(TSANDIR) -DCMAKE_BUILD_TYPE=Debug -DKNOLT_SANITIZE=OFF -DKNOLT_TSAN=ON \
	  -DKNOLT_BENCH=OFF $(WERROR))
	@$(call TIMED,tsan compile,$(call CMAKE_BUILD,$(TSANDIR)))
	@$(call TIMED,tsan test,cd $(TSANDIR) && ctest -j $(JOBS) --output-on-failure --timeout 300 -L tsan)

# The target leg: 32-bit big-endian MIPS under qemu-user (Debian ships no
# sanitizer runtimes for it). -O1 runs optimised code as the target does and
# is about three times faster under emulation than -O0.
test-target: bootstrap
	@$(call TIMED,target configure,cmake -S . -B $(TARGETDIR) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/toolchain-mips.cmake \
	  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG="-g -O1" -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
	  -DKNOLT_SANITIZE=OFF -DKNOLT_BENCH=OFF $(WERROR))
	@$(call TIMED,target compile,$(call CMAKE_BUILD,$(TARGETDIR)))
	@$(call TIMED,target test,cd $(TARGETDIR) && ctest -j $(JOBS) --output-on-failure --timeout 600 --no-tests=error \
	  -LE netns $(CTEST_ARGS))

# The optimised leg: code that only works unoptimised fails here. Without
# sanitizers, the optimiser sees the code as it ships.
test-o2: bootstrap
	@$(call TIMED,o2 configure,cmake -S . -B $(OPTDIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKNOLT_SANITIZE=OFF $(WERROR))
	@$(call TIMED,o2 compile,$(call CMAKE_BUILD,$(OPTDIR)))
	@$(call TIMED,o2 test,cd $(OPTDIR) && ctest -j $(JOBS) --output-on-failure --timeout 300 $(CTEST_ARGS))

# The fuzz build is its own tree (clang, libFuzzer); nothing to build while
# there are no targets.
fuzz: bootstrap
	@if ls fuzz/*_fuzz.cpp >/dev/null 2>&1; then \
	  $(call TIMED,fuzz compile,cmake -S . -B $(FUZZDIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-14 \
	    -DCMAKE_CXX_COMPILER=clang++-14 -DKNOLT_FUZZ=ON && \
	  $(call CMAKE_BUILD,$(FUZZDIR),--target knolt_fuzzers)); \
	fi
	@$(call TIMED,fuzz test,FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/run-fuzz $(FUZZDIR))

clean:
	rm -rf $(BUILD) $(BENCHDIR) $(TSANDIR) $(TARGETDIR) $(OPTDIR) $(FUZZDIR)
