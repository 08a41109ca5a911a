#!/usr/bin/env bash
# The system's own figures on this machine, one per line with its unit and, where one makes
# sense, as a ratio against a stated limit or a reference measured in the same run:
#   controld's cold start to /tmp/startup_ready   (against a limit of 100 ms)
#   idle CPU of the instrument in standby         (against a limit of 1 % of one core)
#   wake-ups per second of each program at rest   (the sum against a limit of 120)
#   user instructions per second at rest          (where valgrind is installed)
#   the signal round trip between two programs    (against a raw Unix-socket ping-pong)
#   ModBus reads per second against modbusd       (against a raw TCP server of the same sizes,
#                                                  and against that server woken by poll())
#   resident memory of each program after measuring
# The references are measured in rounds that alternate with the system's own; a ratio is the
# median of the rounds' ratios, with their spread.
# Everything runs under the launcher's own sysroot; as root the script runs in a network
# namespace of its own, so the fixed ports of the instrument never meet those of anything else.
#
#   bash scripts/bench.sh [--quick]     (--quick: 10 s windows instead of 60 s)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${ZEL_BUILD_ROOT:-$root/build}
plain=$out/plain

window=60 modbus_seconds=10 roundtrips=5000 coldstarts=5
for arg in "$@"; do
  case $arg in
    --quick) window=10 modbus_seconds=3 roundtrips=1000 coldstarts=3 ;;
    -h | --help)
      sed -n '2,16s/^# \{0,1\}//p' "$0"
      exit 0
      ;;
    *)
      echo "bench.sh: unknown option '$arg' (--quick, --help)" >&2
      exit 2
      ;;
  esac
done
cold_limit_ms=100
idle_limit_percent=1
wakeup_limit=120

# A network namespace of its own (as another user, one of a user namespace where that works).
if [ -z "${ZEL_BENCH_NETNS:-}" ]; then
  export ZEL_BENCH_NETNS=1
  if [ "$(id -u)" = 0 ]; then
    exec unshare -n -- bash "$0" "$@"
  elif unshare -rn true 2>/dev/null; then
    exec unshare -rn -- bash "$0" "$@"
  fi
  echo "bench.sh: no network namespace of its own: the instrument binds this machine's ports" >&2
  ZEL_BENCH_NETNS=
fi
if [ -n "${ZEL_BENCH_NETNS:-}" ]; then
  ip link set lo up
fi

launcher=
sysroot=
child=
# Runs a command as a child, in a process group of its own, that a signal to the script does
# not wait for: the clean-up ends the whole group (a build's compilers too).
set -m
run() {
  "$@" &
  child=$!
  local rc=0
  wait "$child" || rc=$?
  child=
  return "$rc"
}
log=$(mktemp /tmp/zelbench.XXXXXX)
cleanup() {
  trap - EXIT INT TERM
  if [ -n "$child" ]; then
    kill -TERM -- -"$child" 2>/dev/null || true
    wait "$child" 2>/dev/null || true
  fi
  if [ -n "$launcher" ] && kill -0 "$launcher" 2>/dev/null; then
    kill -TERM "$launcher" 2>/dev/null || true
    for _ in $(seq 100); do
      kill -0 "$launcher" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$launcher" 2>/dev/null || true
    wait "$launcher" 2>/dev/null || true
  fi
  case $sysroot in /tmp/?*) [ ! -d "$sysroot" ] || rm -rf "$sysroot" ;; esac
  rm -f "$log"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

echo "building in $plain ..."
run cmake -S "$root" -B "$plain" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
if ! run cmake --build "$plain" -j"${ZEL_BENCH_JOBS:-$(nproc)}" --target zelsim controld \
  sigprocd modbusd paneld cmdrunner system_bench >"$plain/bench-build.log" 2>&1; then
  tail -30 "$plain/bench-build.log"
  exit 1
fi
zelsim=$plain/sim/launcher/zelsim
bench=$plain/tests/system_bench

echo "machine: $(nproc) cores for this run ($(taskset -pc $$ 2>/dev/null | sed 's/.*: //')), load $(cut -d' ' -f1-3 /proc/loadavg)"

# 1. controld alone in a sysroot of its own, started again and again.
run "$bench" coldstart "$plain/controld/controld" "$coldstarts" "$cold_limit_ms"

# Starts a launcher ($1) without autostart and waits up to $2 seconds until it is ready; sets
# sysroot and the programs' names and pids from what it prints. False when it did not get ready.
launch() {
  : >"$log"
  "$1" --no-autostart >"$log" 2>&1 &
  launcher=$!
  for _ in $(seq $(($2 * 10))); do
    grep -qx ready "$log" && break
    kill -0 "$launcher" 2>/dev/null || break
    sleep 0.1
  done
  grep -qx ready "$log" || return 1
  sysroot=$(awk '$1 == "sysroot" { print $2 }' "$log")
  names=()
  pids=()
  while read -r name word pid _; do
    if [ "$word" = pid ]; then
      names+=("$name")
      pids+=("${pid%,}")
    fi
  done <"$log"
}

# 2. The whole instrument under the launcher, in standby.
if ! launch "$zelsim" 60; then
  echo "the launcher did not get ready:"
  cat "$log"
  exit 1
fi
port=$(sed -n 's/.*ModBus TCP *127\.0\.0\.1:\([0-9]*\).*/\1/p' "$log")
echo "instrument: ${names[*]} under $zelsim (sysroot $sysroot)"
run "$bench" waitmode "$sysroot" 30 0

# CPU ticks of a process and of the children it waited for.
ticks() {
  local line rest
  read -r line <"/proc/$1/stat" || { echo 0; return; }
  rest=${line##*) }
  # shellcheck disable=SC2086
  set -- $rest
  echo $((${12} + ${13} + ${14} + ${15}))
}
percent() { # ticks seconds
  awk -v t="$1" -v s="$2" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f", 100 * t / hz / s }'
}
# Times the threads of a process blocked and were woken again, so far.
wakeups() {
  cat /proc/"$1"/task/*/status 2>/dev/null | awk '$1 == "voluntary_ctxt_switches:" { n += $2 }
    END { print n + 0 }'
}
ended() { grep -c ' ended: ' "$log" || true; }

# 3. Idle CPU over the window in standby, after the start has settled.
run sleep 2
ended_before=$(ended)
declare -a before woken
for i in "${!pids[@]}"; do
  before[i]=$(ticks "${pids[i]}")
  woken[i]=$(wakeups "${pids[i]}")
done
sim_before=$(ticks "$launcher")
start_ns=$(date +%s%N)
run sleep "$window"
elapsed=$(awk -v a="$start_ns" -v b="$(date +%s%N)" 'BEGIN { printf "%.3f", (b - a) / 1e9 }')
total=0
woken_total=0
for i in "${!pids[@]}"; do
  used=$(($(ticks "${pids[i]}") - before[i]))
  n=$(($(wakeups "${pids[i]}") - woken[i]))
  rate=$(awk -v n="$n" -v s="$elapsed" 'BEGIN { printf "%.1f", n / s }')
  total=$((total + used))
  woken_total=$((woken_total + n))
  echo "idle CPU of ${names[i]} in standby: $(percent "$used" "$elapsed") % of one core," \
    "$rate wake-ups/s"
done
echo "wake-ups of the whole instrument in standby: $(awk -v n="$woken_total" -v s="$elapsed" \
  -v l="$wakeup_limit" 'BEGIN { printf "%.1f/s = %.3f of the limit of %d/s", n / s, n / s / l, l }')"
idle=$(percent "$total" "$elapsed")
echo "idle CPU of the whole instrument (${names[*]}) in standby over ${elapsed} s:" \
  "$idle % of one core = $(awk -v p="$idle" -v l="$idle_limit_percent" \
    'BEGIN { printf "%.3f", p / l }') of the $idle_limit_percent % limit"
echo "CPU of the simulated hardware (the launcher: world, sensors, panel) over the same time:" \
  "$(percent $(($(ticks "$launcher") - sim_before)) "$elapsed") % of one core (not part of the instrument)"
[ "$(ended)" = "$ended_before" ] || echo "note: a program ended during the window (see below)"

# 4. The signal round trip between a service-tool peer and controld.
run "$bench" roundtrip "$sysroot" "$roundtrips"

# 5. ModBus reads against modbusd.
if [ -n "$port" ] && [[ " ${names[*]} " == *" modbusd "* ]]; then
  run "$bench" modbus "$port" "$modbus_seconds"
else
  echo "ModBus reads: modbusd is not running"
fi

# 6. Measuring: the panel's hand key starts it (without paneld, the panel socket does).
if [[ " ${names[*]} " == *" paneld "* ]]; then
  "$zelsim" ctl --root "$sysroot" key hand >/dev/null
else
  "$zelsim" ctl --root "$sysroot" measure start >/dev/null
fi
run "$bench" waitmode "$sysroot" 30 1 2
run sleep "$window"
rss_total=0
for i in "${!pids[@]}"; do
  rss=$(awk '$1 == "VmRSS:" { print $2 }' "/proc/${pids[i]}/status" 2>/dev/null || true)
  rss_total=$((rss_total + ${rss:-0}))
  echo "resident memory of ${names[i]} after ${window} s of measuring: ${rss:-?} kB"
done
echo "resident memory of the whole instrument after ${window} s of measuring: $rss_total kB" \
  "(shared library pages counted in each program)"
echo "resident memory of the simulated hardware (the launcher): $(awk '$1 == "VmRSS:" { print $2 }' \
  "/proc/$launcher/status") kB (not part of the instrument)"
if [ "$(ended)" != 0 ]; then
  echo "programs that ended during the run:"
  grep ' ended: \| started again' "$log"
fi

# 7. User instructions per second at rest, where valgrind is installed: the instrument once
# more, each program under callgrind, counted over the window in standby once the start has
# settled. The launcher starts the programs it finds beside its own binary, so a copy of it
# goes into a directory of its own with a wrapper in each program's place.
if ! command -v valgrind >/dev/null || ! command -v callgrind_control >/dev/null; then
  echo "user instructions at rest: valgrind is not installed"
  exit 0
fi
stop_launcher() {
  [ -n "$launcher" ] || return 0
  kill -TERM "$launcher" 2>/dev/null || true
  for _ in $(seq 100); do
    kill -0 "$launcher" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$launcher" 2>/dev/null || true
  wait "$launcher" 2>/dev/null || true
  launcher=
  case $sysroot in /tmp/?*) [ ! -d "$sysroot" ] || rm -rf "$sysroot" ;; esac
  sysroot=
}
stop_launcher
shadow=$(mktemp -d /tmp/zelbench-vg.XXXXXX)
trap 'stop_launcher; rm -rf "$shadow"; cleanup' EXIT
mkdir -p "$shadow/sim/launcher"
cp "$zelsim" "$shadow/sim/launcher/zelsim"
for program in controld/controld sigprocd/sigprocd modbusd/modbusd tools/cmdrunner/cmdrunner \
  paneld/paneld; do
  mkdir -p "$shadow/$(dirname "$program")"
  printf '#!/bin/sh\nexec valgrind --tool=callgrind --callgrind-out-file=%s/%s.out -- %s "$@"\n' \
    "$shadow" "${program##*/}" "$plain/$program" >"$shadow/$program"
  chmod +x "$shadow/$program"
done
if ! launch "$shadow/sim/launcher/zelsim" 180; then
  echo "user instructions at rest: the launcher did not get ready under valgrind"
  exit 0
fi
run "$bench" waitmode "$sysroot" 120 0 >/dev/null || true
run sleep 5
for pid in "${pids[@]}"; do callgrind_control -z "$pid" >/dev/null 2>&1 || true; done
start_ns=$(date +%s%N)
run sleep "$window"
for pid in "${pids[@]}"; do callgrind_control -d "$pid" >/dev/null 2>&1 || true; done
elapsed=$(awk -v a="$start_ns" -v b="$(date +%s%N)" 'BEGIN { printf "%.3f", (b - a) / 1e9 }')
sum=0
for i in "${!names[@]}"; do
  # The dump of the window is the newest file of the program; its "totals:" line counts Ir.
  dump=$(ls -t "$shadow/${names[i]}.out"* 2>/dev/null | head -1)
  n=$(awk '$1 == "totals:" || $1 == "summary:" { print $2; exit }' "$dump" 2>/dev/null)
  sum=$((sum + ${n:-0}))
  echo "user instructions of ${names[i]} in standby: $(awk -v n="${n:-0}" -v s="$elapsed" \
    'BEGIN { printf "%.2f M/s", n / s / 1e6 }')"
done
echo "user instructions of the whole instrument in standby over ${elapsed} s (under callgrind):" \
  "$(awk -v n="$sum" -v s="$elapsed" 'BEGIN { printf "%.2f M/s", n / s / 1e6 }')"
