# The two commands that matter: `make demo` and `make test`.
BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
JOBS       ?= $(shell nproc)
PREFIX     ?= /usr/local
CMAKE_ARGS ?=

.PHONY: all setup configure build test test-sanitizers test-plain sweep bench demo install clean style

all: build

setup:
	@bash scripts/setup.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_ARGS)

configure: setup $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Every test runs inside a private network namespace: nothing a test does can leave this machine.
# The suite runs once, against an AddressSanitizer + UndefinedBehaviorSanitizer build (the
# programs the end-to-end tests start included), the threaded parts again under
# ThreadSanitizer; any report fails it. Then each fuzz harness for a few seconds. The
# ThreadSanitizer and fuzz builds are made while the suites run (scripts/run_sanitizers.sh).
# First, in seconds, the written-down style and that no folder includes or links a
# layer above or beside it.
test: setup
	bash scripts/check_style.sh
	bash scripts/check_layers.sh
	JOBS=$(JOBS) FUZZ_BUILD=$(FUZZ_BUILD) bash scripts/run_sanitizers.sh $(ASAN_BUILD) $(TSAN_BUILD)
	JOBS=$(JOBS) bash scripts/run_fuzzers.sh $(FUZZ_BUILD) 10

test-sanitizers: setup
	JOBS=$(JOBS) bash scripts/run_sanitizers.sh $(ASAN_BUILD) $(TSAN_BUILD)

# The suite against the plain build `make demo` and users get: quicker to build when iterating.
test-plain: build
	JOBS=$(JOBS) bash scripts/run_tests.sh $(BUILD)

# The power-cut sweep (tests/sweep, label "sweep", left out of the runs above): every
# update flow cut off at every packet, then recovered. SWEEP_STRIDE=n tries every n-th.
sweep: build
	CTEST_ARGS="-L sweep" JOBS=1 bash scripts/run_tests.sh $(BUILD)

# Every benchmark, one after the other inside a private network namespace, into one
# table and $(BUILD)/bench/results.json (bench/run_all.sh; a few minutes). Not part
# of `make test`: benchmarks measure, they do not pass or fail.
bench: build
	bash bench/run_all.sh $(BUILD)

# Formats every C and C++ file the way `make test` checks it.
style:
	bash scripts/check_style.sh --fix

demo: build
	bash scripts/demo.sh $(BUILD)

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)
