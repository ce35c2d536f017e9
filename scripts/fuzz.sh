#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, writes a seed corpus from documents
# the system produces, replays the saved regression inputs and runs every
# target for FUZZ_SECONDS seconds. Any crash, leak, undefined behaviour or
# time-out fails the run; the summary lists the executions of each target.
#
#   FUZZ_SECONDS   seconds per target (default 60)
#   FUZZ_BUILD     build directory (default build-fuzz)
#   FUZZ_TARGETS   space-separated subset of targets (default: all)
#   FUZZ_CC/FUZZ_CXX  the compilers (default clang-16/clang++-16)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
build=${FUZZ_BUILD:-build-fuzz}
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
cc=${FUZZ_CC:-clang-16}
cxx=${FUZZ_CXX:-clang++-16}

if [ ! -f "$build/CMakeCache.txt" ]; then
  CC=$cc CXX=$cxx cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORIX_FUZZ=ON -DQUORIX_WERROR=ON
fi
cmake --build "$build" -j "$jobs" --target fuzz_targets

list="$build/fuzz/fuzzers.txt"
if [ ! -s "$list" ]; then
  echo "fuzz: no fuzz targets were configured (see the CMake output above)" >&2
  exit 1
fi
targets=${FUZZ_TARGETS:-$(cat "$list")}

rm -rf "$build/seeds"
"$build/fuzz/seed_corpus" "$build/seeds"

symbolizer=$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer || true)
if [ -n "$symbolizer" ]; then export ASAN_SYMBOLIZER_PATH=$symbolizer; fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

failed=()
summary=()
for t in $targets; do
  exe="$build/fuzz/$t"
  corpus="$build/corpus/$t"
  artifacts="$build/artifacts/$t"
  log="$build/logs/$t.log"
  mkdir -p "$corpus" "$artifacts" "$build/logs" "$build/seeds/$t"

  # Inputs that once failed must keep passing.
  regressions=(fuzz/regressions/"$t"/*)
  if [ -e "${regressions[0]}" ]; then
    if ! "$exe" -runs=1 "${regressions[@]}" >"$build/logs/$t.regressions.log" 2>&1; then
      echo "fuzz: $t fails on a saved regression input; see $build/logs/$t.regressions.log" >&2
      failed+=("$t(regression)")
    fi
  fi

  echo "fuzz: $t for ${seconds}s"
  status=0
  "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$corpus" "$build/seeds/$t" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  if [ "$status" -ne 0 ]; then
    failed+=("$t")
    summary+=("$(printf '%-20s %12s executions  FAILED (exit %d, see %s; inputs in %s)' "$t" "${runs:-?}" "$status" "$log" "$artifacts")")
    grep -E '^(==[0-9]+==ERROR|SUMMARY|.*runtime error|fuzz property failed|ALARM)' "$log" | head -n 5 >&2 || true
  else
    summary+=("$(printf '%-20s %12s executions  ok' "$t" "${runs:-?}")")
  fi
done

echo
echo "fuzz summary (${seconds}s per target):"
printf '  %s\n' "${summary[@]}"
if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
