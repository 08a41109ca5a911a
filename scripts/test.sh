#!/usr/bin/env bash
# Builds and runs every test: a plain build, an AddressSanitizer+UndefinedBehaviorSanitizer
# build, a ThreadSanitizer build of the threaded framework tests, and a short run of every
# fuzz target. Any failure or sanitizer report fails the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${ZEL_BUILD_ROOT:-$root/build}
jobs=$(nproc)
fuzz_seconds=${ZEL_FUZZ_SECONDS:-60}

bash "$root/scripts/install-deps.sh"
exec </dev/null

step() { printf '\n==== %s ====\n' "$*"; }

step "plain build"
cmake -S "$root" -B "$out/plain" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$out/plain" -j"$jobs"
step "plain tests"
ctest --test-dir "$out/plain" -j"$jobs" --output-on-failure --timeout 600

step "sanitizer build (address, undefined)"
cmake -S "$root" -B "$out/asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZEL_SANITIZE=ON \
      -DZEL_BUILD_BENCH=OFF >/dev/null
cmake --build "$out/asan" -j"$jobs"
step "sanitizer tests"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir "$out/asan" -j"$jobs" --output-on-failure --timeout 900

step "thread-sanitizer build (framework)"
cmake -S "$root" -B "$out/tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEL_TSAN=ON \
      -DZEL_BUILD_BENCH=OFF >/dev/null
cmake --build "$out/tsan" -j"$jobs" --target basis_all_tests
step "thread-sanitizer tests"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  setarch "$(uname -m)" -R ctest --test-dir "$out/tsan" -j"$jobs" --output-on-failure \
  --timeout 900 -R '^basis\.'

step "fuzz build (clang, libFuzzer)"
CC=clang CXX=clang++ cmake -S "$root" -B "$out/fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DZEL_FUZZ=ON -DZEL_BUILD_TESTS=OFF -DZEL_BUILD_BENCH=OFF >/dev/null
cmake --build "$out/fuzz" -j"$jobs"
step "fuzz runs (${fuzz_seconds} s each)"
fuzzed=0
while read -r target seeddir; do
  [ -n "$target" ] || continue
  corpus=$(mktemp -d)
  seeds=()
  [ -d "$seeddir" ] && seeds=("$seeddir")
  echo "fuzzing $(basename "$target")"
  ASAN_OPTIONS=detect_leaks=1 "$target" -max_total_time="$fuzz_seconds" \
      -rss_limit_mb=2048 -print_final_stats=0 "$corpus" "${seeds[@]}" 2>"$corpus.log" || {
    tail -60 "$corpus.log"; echo "fuzz target $target failed"; exit 1; }
  rm -rf "$corpus" "$corpus.log"
  fuzzed=$((fuzzed + 1))
done < "$out/fuzz/fuzz-targets.txt"
echo "fuzz targets run: $fuzzed"

step "all tests passed"
