#!/usr/bin/env bash
# Builds and runs every test: a plain build, an AddressSanitizer+UndefinedBehaviorSanitizer
# build, a ThreadSanitizer build of the threaded owners' tests, and a short run of every fuzz
# target; and checks that every test file compiles on its own, as a developer's default build
# compiles it (the builds here compile test files in unity batches). Any failure, sanitizer
# report or compiler warning fails the run. The builds after the plain one run
# one after another behind the tests, on what the tests leave of the cores. Each phase prints
# its time, and the run ends with a table of all phase times (also when a phase fails); a
# build behind the tests shows its own time and how long the tests then waited for it.
#
# Its trees are its own: test-plain, test-asan, test-tsan, test-fuzz and test-single below the
# build root. The run and bench scripts run the instrument from plain there, with another
# configuration: a test run beside a running instrument never rebuilds the programs it runs, and
# never changes that tree's settings.
#
# Settings (environment):
#   ZEL_BUILD_ROOT         where the build trees go (default: build/ in the checkout)
#   ZEL_TSAN_OWNERS        owners whose tests run under ThreadSanitizer (default below)
#   ZEL_FUZZ_BUDGET        fuzzing time of all targets together, in target-seconds (default 300);
#                          split evenly, each target at least ZEL_FUZZ_MIN_SECONDS (default 20)
#   ZEL_FUZZ_SECONDS       when set, each target runs exactly this long instead
#   ZEL_TEST_JOBS          tests run at a time in the plain and sanitizer phases (default: three
#                          per core: most of a test's time is spent waiting on the instrument's
#                          own timings, a quarter of two cores was busy at three; the
#                          thread-sanitizer phase, whose tests work harder, runs three per two
#                          cores)
#   ZEL_UNITY_SKIP         owners whose test programs are compiled file by file instead of in
#                          unity batches (default: none)
#   ZEL_TEST_STRICT        set (not 0) by .ci/run: a test whose peer program does not start or
#                          whose fixed port is held fails instead of skipping
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${ZEL_BUILD_ROOT:-$root/build}
jobs=$(nproc)
# Most tests wait on sockets, timers and child programs rather than compute: the plain and
# the sanitizer tests run three at a time per core, the thread-sanitizer ones three per two.
test_jobs=${ZEL_TEST_JOBS:-$((3 * jobs))}
tsan_jobs=$(((3 * jobs + 1) / 2))

# Owners (the first argument of zel_add_test) whose tests are threaded enough to need
# ThreadSanitizer. An owner whose tests are not in the tree yet is skipped.
tsan_owners=${ZEL_TSAN_OWNERS:-"basis controldlib sigproclib modbusdlib panelui paneldlib systemcaller"}

# Test programs are compiled in unity batches (see cmake/Zel.cmake), except those of these
# owners. A test file that clashes with a neighbour in its batch fails to compile with a
# "redefinition" or "ambiguous" error: rename the helper, wrap the file in a namespace of its
# own (as the tests of basis, controld and journal do), or add its owner here.
unity_skip=${ZEL_UNITY_SKIP:-""}

fuzz_budget=${ZEL_FUZZ_BUDGET:-300}
fuzz_min_seconds=${ZEL_FUZZ_MIN_SECONDS:-20}

bash "$root/scripts/install-deps.sh"
exec </dev/null

phase=""
phase_start=$SECONDS
run_start=$SECONDS
phase_report=()

hms() { printf '%d:%02d' $(($1 / 60)) $(($1 % 60)); }

end_phase() {
  [ -n "$phase" ] || return 0
  local took=$((SECONDS - phase_start))
  printf '==== %s: %s ====\n' "$phase" "$(hms "$took")"
  phase_report+=("$(printf '%-58s %8s' "$phase" "$(hms "$took")")")
  phase=""
}

step() {
  end_phase
  phase=$*
  phase_start=$SECONDS
  printf '\n==== %s ====\n' "$phase"
}

# The builds after the first run behind the tests (below); their state lives here.
builds=$(mktemp -d)
chain_pid=""

summary() {
  local rc=$?
  if [ -n "$phase" ]; then
    [ "$rc" -eq 0 ] || phase="$phase (FAILED)"
    end_phase
  fi
  if [ -n "$chain_pid" ] && kill -0 "$chain_pid" 2>/dev/null; then
    # A failed phase ends the run: the builds still going behind it stop with it (ninja
    # stops its compilers when it is told to stop).
    kill -TERM -- "-$chain_pid" 2>/dev/null || true
    wait "$chain_pid" 2>/dev/null || true
  fi
  rm -rf "$builds"
  printf '\n==== phase times ====\n'
  printf '%s\n' "${phase_report[@]}"
  printf '%-58s %8s\n' "total" "$(hms $((SECONDS - run_start)))"
}
trap summary EXIT

# Line tables only in every build here: enough for the stack traces of a failing test or a
# sanitizer report, and much cheaper to compile than full debug info. A developer's own build
# keeps the full -g of RelWithDebInfo.
ci_debug_flags=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
                -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")
# ThreadSanitizer at -O1, as its documentation advises: cheaper to compile than -O2 and still
# fast enough to run.
tsan_flags=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"
            -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG")
# Every build here fails on a compiler warning; a developer's own build only prints it.
werror_flags=(-DZEL_WERROR=ON)
unity_flags=(-DZEL_UNITY=ON "-DZEL_UNITY_SKIP=${unity_skip// /;}")
# CTest runs each GoogleTest suite as one process rather than each test: starting a test
# program costs more than most of its tests, above all under the sanitizers (a sanitized
# process takes a tenth of a second to start and to check for leaks at its end). A suite that
# fails shows which of its tests failed in its output.
unity_flags+=(-DZEL_TEST_PER_SUITE=ON)
# Where this machine lets a process make a network namespace of its own (root), each system
# test runs in one and they need not take turns on the instrument's fixed TCP ports.
if unshare -n true 2>/dev/null; then
  unity_flags+=(-DZEL_TEST_OWN_NETWORK=ON)
fi

# The ThreadSanitizer tree's test targets and the CTest pattern of their owners, from a
# configured tree: an owner whose tests are not in the tree yet goes to tsan_missing.
tsan_targets=()
tsan_regex=""
tsan_missing=()
find_tsan_targets() {
  tsan_targets=()
  tsan_regex=""
  tsan_missing=()
  local owner
  for owner in $tsan_owners; do
    if ninja -C "$out/test-tsan" -t query "${owner}_all_tests" >/dev/null 2>&1; then
      tsan_targets+=("${owner}_all_tests")
      tsan_regex="${tsan_regex:+$tsan_regex|}${owner}"
    else
      tsan_missing+=("$owner")
    fi
  done
}

build_asan() {
  # Every library, simulator and program under both sanitizers; the test programs' own code
  # under AddressSanitizer only: the undefined-behaviour checks of the GoogleTest macros were
  # a third of this build's compile time, and they guard the tests rather than the instrument.
  cmake -S "$root" -B "$out/test-asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZEL_SANITIZE=ON \
        -DZEL_BUILD_BENCH=OFF "${unity_flags[@]}" "${werror_flags[@]}" \
        -DZEL_TEST_CODE_FLAGS=-fno-sanitize=undefined >/dev/null || return
  cmake --build "$out/test-asan" -j"$jobs"
}

build_tsan() {
  cmake -S "$root" -B "$out/test-tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEL_TSAN=ON \
        -DZEL_BUILD_BENCH=OFF "${tsan_flags[@]}" "${unity_flags[@]}" "${werror_flags[@]}" \
        >/dev/null || return
  find_tsan_targets
  [ ${#tsan_targets[@]} -eq 0 ] || cmake --build "$out/test-tsan" -j"$jobs" --target "${tsan_targets[@]}"
}

build_fuzz() {
  CC=clang CXX=clang++ cmake -S "$root" -B "$out/test-fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DZEL_FUZZ=ON -DZEL_BUILD_TESTS=OFF -DZEL_BUILD_BENCH=OFF -DZEL_UNITY=ON \
        "${werror_flags[@]}" >/dev/null || return
  cmake --build "$out/test-fuzz" -j"$jobs" --target fuzz_all
}

# Every test file compiled on its own, as a developer's default build compiles it, and only
# checked (-fsyntax-only): the other builds here put test files in unity batches, where a file
# that leans on a neighbour's includes or using-declarations still compiles. The libraries and
# programs are not built: only the configure and the test programs' precompiled header.
build_single() {
  cmake -S "$root" -B "$out/test-single" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        "${ci_debug_flags[@]}" "${werror_flags[@]}" -DZEL_TEST_CODE_FLAGS=-O0 \
        -DZEL_BUILD_BENCH=OFF >/dev/null || return
  cmake --build "$out/test-single" -j"$jobs" --target zel_test_pch || return
  python3 "$root/scripts/check-test-files.py" "$out/test-single" "$jobs"
}

# The builds, one after another, each into its log; each leaves "<status> <seconds>" in
# <name>.done when it ends. The first that fails ends the chain. A build function runs where
# set -e does not hold (its status is tested), so each of its steps returns on failure itself.
build_chain() {
  local name start rc
  for name in "$@"; do
    start=$SECONDS
    rc=0
    "build_$name" >"$builds/$name.log" 2>&1 || rc=$?
    echo "$rc $((SECONDS - start))" >"$builds/$name.tmp"
    mv "$builds/$name.tmp" "$builds/$name.done"
    [ "$rc" -eq 0 ] || return "$rc"
  done
}

# Most of a test's time is spent waiting on the instrument's own timers, so each test phase
# leaves most of the cores idle: the next builds use them. They run at the lowest CPU and disk
# priority, so a test that wants a core gets it at once and sees no more load than a test
# beside it; what the tests leave goes to the builds. Job control gives the chain a process
# group of its own, to stop it as a whole, in the same session, whose priorities it shares.
start_build_chain() {
  set -m
  (
    renice -n 19 -p "$BASHPID" >/dev/null
    ionice -c 2 -n 7 -p "$BASHPID" 2>/dev/null || true
    build_chain "$@"
  ) </dev/null &
  chain_pid=$!
  set +m
}

# Waits until the build <name> has ended; records its time and the part of it the tests did
# not hide. A failed build shows its log and fails the run.
wait_build() {
  local name=$1 label=$2 rc took
  end_phase
  local waited_from=$SECONDS
  while [ ! -e "$builds/$name.done" ] && kill -0 "$chain_pid" 2>/dev/null; do
    sleep 1
  done
  if [ ! -e "$builds/$name.done" ]; then
    echo "the build chain ended before the $label"
    exit 1
  fi
  read -r rc took <"$builds/$name.done"
  step "$label, behind the tests ($(hms $((SECONDS - waited_from))) after them)"
  phase_start=$((SECONDS - took)) # the build's own time, not the wait's
  if [ "$rc" -ne 0 ]; then
    tail -n 200 "$builds/$name.log"
    exit "$rc"
  fi
  grep -v '^\[[0-9]*/[0-9]*\] ' "$builds/$name.log" || true
  echo "$(grep -c '^\[[0-9]*/[0-9]*\] ' "$builds/$name.log" || true) build steps"
  end_phase
}

step "plain build"
# The libraries at -O2 as the instrument runs them; the test programs' own code at -O0, which
# compiles in half the time.
cmake -S "$root" -B "$out/test-plain" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${ci_debug_flags[@]}" \
      "${unity_flags[@]}" "${werror_flags[@]}" -DZEL_TEST_CODE_FLAGS=-O0 >/dev/null
cmake --build "$out/test-plain" -j"$jobs"

start_build_chain single asan tsan fuzz

step "plain tests"
ctest --test-dir "$out/test-plain" -j"$test_jobs" --output-on-failure --timeout 600

wait_build single "test files compiled on their own (-fsyntax-only)"

wait_build asan "sanitizer build (address, undefined)"
step "sanitizer tests"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir "$out/test-asan" -j"$test_jobs" --output-on-failure --timeout 900

wait_build tsan "thread-sanitizer build ($tsan_owners)"
# The build found the owners in its own shell: found again here, from the tree it configured.
find_tsan_targets
for owner in "${tsan_missing[@]}"; do
  echo "no tests of $owner yet: skipped"
done
if [ ${#tsan_targets[@]} -gt 0 ]; then
  step "thread-sanitizer tests"
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    setarch "$(uname -m)" -R ctest --test-dir "$out/test-tsan" -j"$tsan_jobs" --output-on-failure \
    --timeout 900 -R "^($tsan_regex)\\."
fi

wait_build fuzz "fuzz build (clang, libFuzzer)"
wait "$chain_pid"
chain_pid=""

mapfile -t fuzz_lines < <(grep -v '^[[:space:]]*$' "$out/test-fuzz/fuzz-targets.txt" || true)
fuzz_count=${#fuzz_lines[@]}
if [ -n "${ZEL_FUZZ_SECONDS:-}" ]; then
  fuzz_seconds=$ZEL_FUZZ_SECONDS
elif [ "$fuzz_count" -gt 0 ]; then
  fuzz_seconds=$((fuzz_budget / fuzz_count))
  [ "$fuzz_seconds" -ge "$fuzz_min_seconds" ] || fuzz_seconds=$fuzz_min_seconds
else
  fuzz_seconds=0
fi
step "fuzz runs ($fuzz_count targets, ${fuzz_seconds} s each, $jobs at a time)"

# One target with a fresh corpus seeded from its seed folder. The targets' own output (log
# lines on refused input) is discarded: -close_fd_mask=3 closes their stdout and stderr, while
# libFuzzer's messages and the sanitizer reports still reach the log, which is shown on failure.
fuzz_one() {
  local target=$1 seeddir=$2 corpus
  corpus=$(mktemp -d)
  local seeds=()
  [ -d "$seeddir" ] && seeds=("$seeddir")
  if ASAN_OPTIONS=detect_leaks=1 "$target" -max_total_time="$fuzz_seconds" \
      -rss_limit_mb=2048 -print_final_stats=0 -close_fd_mask=3 \
      "$corpus" "${seeds[@]}" >"$corpus.log" 2>&1; then
    echo "fuzzed $(basename "$target")"
    rm -rf "$corpus" "$corpus.log"
    return 0
  fi
  tail -60 "$corpus.log"
  echo "fuzz target $target failed"
  rm -rf "$corpus" "$corpus.log"
  return 1
}

fuzz_failed=0
running=0
for line in "${fuzz_lines[@]}"; do
  read -r target seeddir <<<"$line"
  if [ "$running" -ge "$jobs" ]; then
    wait -n || fuzz_failed=1
    running=$((running - 1))
  fi
  fuzz_one "$target" "$seeddir" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || fuzz_failed=1
  running=$((running - 1))
done
[ "$fuzz_failed" -eq 0 ] || { echo "fuzzing failed"; exit 1; }
echo "fuzz targets run: $fuzz_count"

step "all tests passed"
end_phase
