#!/usr/bin/env bash
# idle_cpu.sh [APP] [SETTLE] [WINDOW]: the CPU a headless run of the built application uses while
# nothing happens, per thread: CPU ticks and wakeups (context switches) between SETTLE seconds
# (default 20: past the telemetry's 15 s batch timer) and SETTLE + WINDOW seconds (default 30).
# Services point at local ports where nothing listens.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
app="${1:-$root/build/test/Dudir.app/Dudir}"
settle="${2:-20}"
window="${3:-30}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
sox -n -r 44100 -c 1 -b 16 "$work/quiet.wav" synth 2 sine 440 vol 0.01
DUDIR_HOME="$work/home" DUDIR_STORE_LOOKUP_URL=http://127.0.0.1:9 DUDIR_TELEMETRY_URL=http://127.0.0.1:9/ \
  "$app" --headless --device iphone --input "$work/quiet.wav" --run $((settle + window + 5)) >"$work/log" 2>&1 &
pid=$!
snapshot() {
  for t in /proc/$pid/task/*; do
    read -r -a st <"$t/stat"
    switches=$(awk '/ctxt_switches/ {n += $2} END {print n}' "$t/status")
    echo "$(basename "$t") $(tr ' ' '_' <"$t/comm") $((st[13] + st[14])) $switches"
  done | sort
}
sleep "$settle"; snapshot >"$work/a"; read -r -a p1 <"/proc/$pid/stat"
sleep "$window"; snapshot >"$work/b"; read -r -a p2 <"/proc/$pid/stat"
kill "$pid"; wait "$pid" 2>/dev/null || true
hz=$(getconf CLK_TCK)
ticks=$(((p2[13] + p2[14]) - (p1[13] + p1[14])))
echo "process: $ticks ticks in ${window} s = $(echo "scale=2; $ticks * 100 / $hz / $window" | bc)% of one core"
join "$work/a" "$work/b" | awk '{printf "  %-16s %5d ticks %7d wakeups\n", $2, $6 - $3, $7 - $4}'
