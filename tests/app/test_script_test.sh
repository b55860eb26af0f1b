#!/usr/bin/env bash
# ./test on its own, with stand-ins for the package check, the builds, ctest and the fuzz script, each
# holding the jobs it was given for a moment: no more than DUDIR_JOBS jobs run at once, builds and
# tests together, and each step has all of them; every build and every test run happens, each test
# run after the build it needs; a failing test run fails ./test, and the steps after it still run.
set -uo pipefail
source_dir="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

root="$work/root"
mkdir -p "$root/scripts" "$work/bin"
cp "$source_dir/test" "$root/test"
printf 'sqdb_stress_tests\n' >"$root/scripts/tsan-targets.txt"
printf '#!/bin/sh\nexit 0\n' >"$root/scripts/deps.sh"
# hold WHAT JOBS: counts JOBS as running for a moment, noting the most that ran at once and what ran.
cat >"$work/bin/hold" <<'STANDIN'
#!/usr/bin/env bash
add() {
  exec 9>>"$STATE/lock"
  flock 9
  local now=$(( $(cat "$STATE/running" 2>/dev/null || echo 0) + $1 ))
  echo "$now" >"$STATE/running"
  [ "$now" -le "$(cat "$STATE/most" 2>/dev/null || echo 0)" ] || echo "$now" >"$STATE/most"
  exec 9>&-
}
echo "start $1 $2 $(cat "$STATE/running" 2>/dev/null || echo 0)" >>"$STATE/log"
add "$2"
sleep 0.2
add "-$2"
echo "end $1" >>"$STATE/log"
[ "$1" != "${FAILING:-}" ]
STANDIN
cat >"$root/scripts/build.sh" <<'STANDIN'
#!/usr/bin/env bash
mkdir -p "$1" && touch "$1/build.ninja"
exec hold "build:$(basename "$1")" "${DUDIR_JOBS:-$(nproc)}"
STANDIN
cat >"$root/scripts/fuzz.sh" <<'STANDIN'
#!/usr/bin/env bash
exec hold "fuzz:$1" "$DUDIR_JOBS"
STANDIN
# cmake: the ThreadSanitizer tree's configuration, its list of targets and its build.
cat >"$work/bin/cmake" <<'STANDIN'
#!/usr/bin/env bash
case " $* " in
  *" --target help "*) echo "sqdb_stress_tests: phony" ;;
  *" --build "*) while [ "$1" != -j ]; do shift; done; exec hold "build:tsan" "$2" ;;
  *) while [ "$1" != -B ]; do shift; done; mkdir -p "$2" && touch "$2/build.ninja" ;;
esac
STANDIN
cat >"$work/bin/ctest" <<'STANDIN'
#!/usr/bin/env bash
while [ "$1" != -j ]; do shift; done
exec hold "tests:$(basename "$PWD")" "$2"
STANDIN
chmod +x "$root/test" "$root/scripts/"*.sh "$work/bin/"*
export PATH="$work/bin:$PATH"

run() {  # DUDIR_JOBS; ./test's status
  export STATE="$work/state-$1"
  rm -rf "$STATE" "$root/build" && mkdir -p "$STATE"
  DUDIR_JOBS="$1" "$root/test" >"$STATE/out" 2>&1
}
# The order of the log's lines that start or end WHAT ("start WHAT" or "end WHAT").
at() { grep -n "^$1 $2\b" "$STATE/log" | head -1 | cut -d: -f1; }
for jobs in 1 2 8; do
  run "$jobs" || fail "./test failed with $jobs jobs: $(cat "$STATE/out")"
  most="$(cat "$STATE/most")"
  [ "$most" -le "$jobs" ] || fail "$most jobs ran at once with DUDIR_JOBS=$jobs: $(cat "$STATE/log")"
  for what in build:test tests:test build:asan tests:asan build:tsan tests:tsan fuzz:build fuzz:run; do
    [ -n "$(at end "$what")" ] || fail "$what did not run with $jobs jobs: $(cat "$STATE/log")"
  done
  for pair in build:test:tests:test build:asan:tests:asan build:tsan:tests:tsan fuzz:build:fuzz:run; do
    needed="${pair%:*:*}" by="${pair#*:*:}"
    [ "$(at end "$needed")" -lt "$(at start "$by")" ] ||
      fail "$by began before $needed ended with $jobs jobs: $(cat "$STATE/log")"
  done
  # Each step has all the jobs.
  [ "$(grep -c "^start .* $jobs 0$" "$STATE/log")" -eq 8 ] ||
    fail "a step ran with fewer jobs than $jobs, or beside another: $(cat "$STATE/log")"
done

# A failing test run fails ./test, and the steps after it still run.
FAILING=tests:asan run 3 && fail "./test passed with a failing test run"
[ -n "$(at end fuzz:run)" ] || fail "the runs after a failing one were left out: $(cat "$STATE/log")"
[ "$(cat "$STATE/most")" -le 3 ] || fail "$(cat "$STATE/most") jobs ran at once with DUDIR_JOBS=3"
echo "ok"
