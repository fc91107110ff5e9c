# Entry points: `make demo` provisions an emulated device end to end,
# `make test` builds and runs every test. Each first installs missing
# Debian packages (scripts/install-deps).
BUILD ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps build test demo bench bench-smoke bench-report bench-startup fuzz test-sanitize test-valgrind test-cross \
	optee-build optee-test optee-key-check clean

all: build

deps:
	@scripts/install-deps

$(BUILD)/build.ninja: CMakeLists.txt
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

demo: build
	scripts/demo $(BUILD)/bin

# Reliability checks. `fuzz`: every libFuzzer target (clang, sanitizers) for
# FUZZ_SECONDS each, after replaying the kept regression inputs.
# `test-sanitize`: the whole ctest suite under ASan+UBSan. `test-valgrind`:
# memcheck over the end-to-end tests.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
ASAN_BUILD ?= build-asan

fuzz:
	@scripts/install-deps --fuzz
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DVEXIR_BUILD_FUZZ=ON -DVEXIR_BUILD_TESTS=OFF -DVEXIR_BUILD_BENCH=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_all
	scripts/fuzz-run -t $(FUZZ_SECONDS) -j $(JOBS) $(FUZZ_BUILD)

test-sanitize:
	@scripts/install-deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXIR_SANITIZE=ON \
	  -DVEXIR_BUILD_BENCH=OFF
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

test-valgrind: build
	@scripts/install-deps --valgrind
	scripts/valgrind-tests -j $(JOBS) $(BUILD)

# The whole suite cross-built for ARCH (aarch64, armhf, s390x) and run under
# qemu-user; installs the cross compiler, qemu and the target's libraries.
# CROSS_FLAGS=--quick runs only the subset CI runs.
ARCH ?=
CROSS_FLAGS ?=

test-cross:
	@test -n "$(ARCH)" || { echo "usage: make test-cross ARCH=aarch64|armhf|s390x" >&2; exit 2; }
	scripts/test-cross $(CROSS_FLAGS) -j $(JOBS) $(ARCH)

# The TA in OP-TEE on an emulated ARMv8 machine (QEMU), driven from Linux
# through Debian's libteec; everything builds into build-optee/. Adds the
# dpkg architectures arm64 and armhf and installs the packages the path
# needs, saying what first (optee/machine/deps). See docs/optee.md.
optee-build: build
	scripts/optee-build -j $(JOBS)

optee-test: build
	scripts/optee-test -j $(JOBS)

# A second OP-TEE, built for a fresh TA key, refuses the development key's
# images and loads the fresh key's (docs/optee.md, "On a real board").
optee-key-check: optee-build
	scripts/optee-key-check -j $(JOBS)

bench: build
	@for b in $(BUILD)/bench/*_bench; do echo "== $$b"; $$b $(BENCH_ARGS) || exit 1; done

# Every benchmark once, briefly: proves they still run, measures nothing.
bench-smoke: build
	@$(MAKE) --no-print-directory bench BENCH_ARGS=--benchmark_min_time=0.001 >/dev/null
	@echo "bench-smoke: every benchmark ran"

# The engine next to OpenSSL and mbedTLS, interleaved in one process, and
# the commands by input size: rewrites the table in docs/performance.md.
bench-report: build
	scripts/bench-report -b $(BUILD) $(BENCH_REPORT_ARGS)

# Whole vexirctl processes next to tpm2_pcrread on swtpm and openssl dgst
# -sign, interleaved: BENCH_STARTUP_ARGS=--before=OTHER/vexirctl adds
# another build's tool.
bench-startup: build
	@scripts/install-deps --bench
	scripts/bench-startup -b $(BUILD) $(BENCH_STARTUP_ARGS)

clean:
	rm -rf $(BUILD) build-cross-* build-optee
