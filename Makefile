# Two entry points: `make run` and `make test`. Both install what is missing first.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD ?= build
ASAN_BUILD ?= build-asan
BENCH_BUILD ?= build-bench
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
INSTALL_BUILD ?= build-install
PREFIX ?= /usr/local
FUZZ_SECONDS ?= 60
CMAKE_FLAGS ?=

.PHONY: setup configure build run install test test-plain test-asan test-tsan bench fuzz clean

setup:
	@bash scripts/setup.sh

# The project's own builds treat warnings as errors (QUORIX_WERROR); a plain
# `cmake` configure does not. The main build is a Release build, so the
# optimiser's warnings are checked on every run; ASan covers Debug and TSan
# RelWithDebInfo.
WERROR := -DQUORIX_WERROR=ON

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DQUORIX_PYTHON=ON $(WERROR) $(CMAKE_FLAGS)

build: setup $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

# Builds only the scenario program (and what it links), then runs it.
run: setup $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target delegation_restart
	./$(BUILD)/delegation_restart/delegation_restart

# Installs the quorix program, delegation_restart (in PREFIX/libexec/quorix),
# the libraries and their headers, the CMake and pkg-config package, the bash completion and the
# Python package (into PREFIX/lib/python3.X/dist-packages) under PREFIX,
# from a build of its own without tests.
$(INSTALL_BUILD)/CMakeCache.txt:
	cmake -S . -B $(INSTALL_BUILD) -DCMAKE_BUILD_TYPE=Release -DQUORIX_PYTHON=ON -DQUORIX_BUILD_TESTS=OFF $(WERROR) $(CMAKE_FLAGS)

install: setup $(INSTALL_BUILD)/CMakeCache.txt
	cmake --build $(INSTALL_BUILD) -j $(JOBS)
	cmake --install $(INSTALL_BUILD) --prefix $(PREFIX)

test-plain: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

$(ASAN_BUILD)/CMakeCache.txt:
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DQUORIX_SANITIZE=ON -DQUORIX_PYTHON=OFF $(WERROR) $(CMAKE_FLAGS)

test-asan: setup $(ASAN_BUILD)/CMakeCache.txt
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:halt_on_error=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

# ThreadSanitizer over the scenario harness and the scenario program: the
# harness's own tests (which start multi-threaded child runs), every other
# test of delegation_restart, and the program with its scenarios on four
# threads at once. gcc's TSan cannot start under the widest address-space
# randomisation, so it runs without randomisation where setarch allows it.
TSAN_TESTS := $(patsubst delegation_restart/tests/%.cpp,delegation_restart_%,$(wildcard delegation_restart/tests/*_test.cpp))
TSAN_RUN = $(shell setarch $$(uname -m) -R true >/dev/null 2>&1 && echo "setarch $$(uname -m) -R")
export TSAN_OPTIONS ?= halt_on_error=1:second_deadlock_stack=1

# Configured every time: the test targets named below follow the sources.
test-tsan: setup
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORIX_TSAN=ON -DQUORIX_PYTHON=OFF $(WERROR) $(CMAKE_FLAGS) >/dev/null
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target delegation_restart $(TSAN_TESTS)
	@set -e; for t in $(TSAN_TESTS); do \
	  echo "tsan: $$t"; \
	  $(TSAN_RUN) ./$(TSAN_BUILD)/delegation_restart/$$t --gtest_brief=1; \
	done
	$(TSAN_RUN) ./$(TSAN_BUILD)/delegation_restart/delegation_restart --test-threads=4

test: test-plain test-asan test-tsan

# libFuzzer targets (clang 16 from Debian), each run FUZZ_SECONDS seconds from
# a seed corpus of real documents; see scripts/fuzz.sh.
fuzz:
	@QUORIX_SETUP_FUZZ=1 bash scripts/setup.sh
	FUZZ_BUILD=$(FUZZ_BUILD) FUZZ_SECONDS=$(FUZZ_SECONDS) JOBS=$(JOBS) bash scripts/fuzz.sh

# Benchmarks: a Release build of their own at -O2, then one table of
# figures and targets (bench/report). Not part of `make test`. -O3 builds
# warning-free too, but measured no faster here (verification and admission
# a few per cent either way, within the noise; canonical text, hashing and
# the 1,000-certificate lookup the same), so the figures keep -O2.
$(BENCH_BUILD)/CMakeCache.txt:
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DQUORIX_BUILD_BENCH=ON -DQUORIX_BUILD_TESTS=OFF -DQUORIX_PYTHON=ON $(WERROR) $(CMAKE_FLAGS)

bench:
	@bash scripts/setup.sh
	@$(MAKE) --no-print-directory $(BENCH_BUILD)/CMakeCache.txt
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target quorix_bench quorix_bench_memory quorix_bench_feed _quorix quorix_python_bench_reference
	python3 bench/report --build $(BENCH_BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD) $(BENCH_BUILD) $(INSTALL_BUILD)
