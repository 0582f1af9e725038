# Two entry points: `make run` builds and runs the self-test, `make test`
# builds and runs every test through CTest. Both first install the Debian
# packages they need when some are missing. CI adds the reliability checks
# below: the suite under the sanitizers, the fuzz targets, memcheck and the
# Bazel build.
BUILD ?= build
# The sub-makes that CMake runs would otherwise announce every directory they
# enter and leave, burying the output that matters.
MAKEFLAGS += --no-print-directory
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# WERROR=ON makes every compiler warning an error, in every build below (the
# CI script sets it). It takes effect when a build directory is configured:
# make run and make test configure theirs only while it has no cache yet.
WERROR ?= OFF
WERROR_FLAG = -DRYN_WERROR=$(WERROR)

.PHONY: all configure build run test deps deps-check clean test-asan test-tsan fuzz test-clang memcheck bench test-bazel package format format-check

all: build

# Before configuring, the packages of the build (and, for `make test`, of the
# tests) are installed when missing: a single dpkg query when all are there;
# apt-get as root or through sudo otherwise; without either, one line naming
# the packages and the command. `make deps` installs everything CI needs.
DEPS_SET = $(if $(filter test,$(MAKECMDGOALS)),test,run)

deps-check:
	@./.ci/install-deps $(DEPS_SET)

$(BUILD)/CMakeCache.txt: | deps-check
	cmake -S . -B $(BUILD) $(WERROR_FLAG) $(CMAKE_FLAGS)

configure: $(BUILD)/CMakeCache.txt

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: configure
	cmake --build $(BUILD) -j $(JOBS) --target ryn-driver-selftest
	./$(BUILD)/ryn-driver-selftest

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The whole suite of `make test` again under the sanitizers, each build in a
# directory of its own: AddressSanitizer with UndefinedBehaviorSanitizer, and
# ThreadSanitizer. Every finding fails the suite: UBSan stops at its first
# report, LeakSanitizer checks every process that exits normally, TSan stops
# at its first race.
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
# Once ASan instruments it, g++ 12 warns about libstdc++'s own <regex>
# (-Wmaybe-uninitialized, a known false positive there); the ordinary build
# keeps the warning for the project's code.
# -O1, as the sanitizers' own guides advise: instrumented code at -O2 takes
# nearly twice as long to compile, which a two-core CI machine feels most.
SANITIZER_BUILD_FLAGS = "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g -DNDEBUG" \
                        "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g -DNDEBUG"
ASAN_CMAKE_FLAGS ?= -DRYN_SANITIZE=address,undefined -DCMAKE_CXX_FLAGS=-Wno-maybe-uninitialized \
                    $(SANITIZER_BUILD_FLAGS)
TSAN_CMAKE_FLAGS ?= -DRYN_SANITIZE=thread $(SANITIZER_BUILD_FLAGS)
SANITIZER_OPTIONS = ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
                    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

test-asan:
	cmake -S . -B $(ASAN_BUILD) $(WERROR_FLAG) $(ASAN_CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && $(SANITIZER_OPTIONS) ctest --output-on-failure -j $(JOBS)

test-tsan:
	cmake -S . -B $(TSAN_BUILD) $(WERROR_FLAG) $(TSAN_CMAKE_FLAGS)
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	cd $(TSAN_BUILD) && $(SANITIZER_OPTIONS) ctest --output-on-failure -j $(JOBS)

# Fuzz targets (fuzz/), built with clang's libFuzzer, ASan and UBSan, each run
# for FUZZ_SECONDS from its committed seed corpus. New inputs it finds are kept
# in the build directory; a crash leaves its input there and fails the rule.
FUZZ_BUILD ?= build-fuzz
FUZZ_CXX ?= clang++-19
FUZZ_CC ?= clang-19
FUZZ_SECONDS ?= 25

fuzz:
	cmake -S fuzz -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DCMAKE_C_COMPILER=$(FUZZ_CC) $(WERROR_FLAG)
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	./fuzz/run-all $(FUZZ_BUILD) $(FUZZ_SECONDS)

# What clang and g++ must agree on, built with clang (the fuzz build's): the
# names and positions that RYN_TEST gives checks (the registration unit
# test), and another project built with clang against the runner, both ways
# in (the outside-project test, which builds tests/e2e/outside/ with the
# compiler of this build). Only those two test programs and what they need
# are built: the outside-project test of the Debian package is left out, as
# packaging the build would build every target of it.
CLANG_BUILD ?= build-clang
CLANG_CXX ?= $(FUZZ_CXX)
CLANG_CC ?= $(FUZZ_CC)
CLANG_CMAKE_FLAGS ?=

test-clang:
	cmake -S . -B $(CLANG_BUILD) -DCMAKE_CXX_COMPILER=$(CLANG_CXX) -DCMAKE_C_COMPILER=$(CLANG_CC) $(WERROR_FLAG) \
	      $(CLANG_CMAKE_FLAGS)
	cmake --build $(CLANG_BUILD) -j $(JOBS) --target execution_registration_test e2e_outside_project_test
	./$(CLANG_BUILD)/tests/execution_registration_test
	./$(CLANG_BUILD)/tests/e2e_outside_project_test --gtest_filter=-OutsideProject.BuildsAgainstTheUnpackedDebianPackage

# Full self-test runs under Valgrind's memcheck: any error or leak fails.
MEMCHECK = valgrind --quiet --error-exitcode=1 --leak-check=full \
           --errors-for-leak-kinds=definite,indirect,possible

memcheck: configure
	cmake --build $(BUILD) -j $(JOBS) --target ryn-driver-selftest
	$(MEMCHECK) ./$(BUILD)/ryn-driver-selftest >/dev/null
	$(MEMCHECK) ./$(BUILD)/ryn-driver-selftest --test-threads 1 >/dev/null
	$(MEMCHECK) ./$(BUILD)/ryn-driver-selftest --list >/dev/null
	RYN_TEST_UNSTABLE=1 $(MEMCHECK) ./$(BUILD)/ryn-driver-selftest -Z unstable-options --format junit >/dev/null

# The Bazel build (Debian's bazel-bootstrap, offline), from source: the
# repository's own workspace with the self-test as a three-shard test target,
# their JUnit documents checked against the schema, and --test_filter; and an
# outside workspace whose own checks build on the runner as @ryn, one test
# target passing in three shards and one whose failing check Bazel must
# report (tests/bazel/check_bazel.py). Bazel's output tree stays in
# $(BUILD)/bazel, its servers are shut down at the end, and the whole check
# has a time limit.
BAZEL_TIMEOUT ?= 900

test-bazel:
	timeout --kill-after=30 $(BAZEL_TIMEOUT) python3 tests/bazel/check_bazel.py --build $(BUILD) --jobs $(JOBS)

# The Debian package of the runner (cmake/RynRunnerPackage.cmake), built from
# a runner-only configuration in its own directory; it lands there as
# ryn-runner-dev_VERSION_ARCH.deb.
PACKAGE_BUILD ?= build-package

package: deps-check
	cmake -S . -B $(PACKAGE_BUILD) -DRYN_BUILD_SELFTEST=OFF
	cmake --build $(PACKAGE_BUILD) -j $(JOBS)
	cd $(PACKAGE_BUILD) && cpack -G DEB

# Benchmarks against GoogleTest, Catch2 and doctest (bench/): installs their
# Debian packages first, builds in BENCH_BUILD, measures, keeps the raw
# samples in bench/data/ and writes bench/RESULTS.md (and, on the whole
# machine, bench/per_test_cost.png) from every data file there. CORES=2
# measures pinned to two CPUs; BENCH_RUNS sets the rounds (fewer for a quick
# look). Takes about 10-15 minutes.
BENCH_BUILD ?= build-bench
CORES ?=
BENCH_RUNS ?= 5

bench:
	./bench/install-deps
	python3 bench/run.py --build $(BENCH_BUILD) --jobs $(JOBS) --runs $(BENCH_RUNS) $(if $(CORES),--cores $(CORES))
	$(if $(CORES),,python3 bench/compile_times.py --build $(BENCH_BUILD) --jobs $(JOBS))

# The C++ sources' layout is .clang-format's, for Debian's clang-format 14:
# `make format` rewrites every tracked C++ file to it, `make format-check`
# (a CI step) fails, naming each place, where a file differs from it.
CLANG_FORMAT ?= clang-format
FORMAT_FILES = $(shell git ls-files '*.cpp' '*.hpp' '*.cc' '*.c' '*.h')

format:
	$(CLANG_FORMAT) -i $(FORMAT_FILES)

format-check:
	$(CLANG_FORMAT) --dry-run --Werror $(FORMAT_FILES)

# Installs the build's system packages (Debian); .ci/run calls it.
deps:
	./.ci/install-deps

# A Bazel server that still works in the build directory (make test-bazel's)
# or for the repository's workspace is stopped first (bazel/stop-servers);
# without Bazel there is none.
clean:
	@./bazel/stop-servers $(BUILD)
	rm -rf $(BUILD)
