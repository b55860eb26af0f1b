#!/usr/bin/env bash
# ./run on its own, with stand-ins for the package check, the build and the application: it builds
# only the application, shows the build's progress, passes its arguments on, and shows the end of
# the build log when the build fails.
set -uo pipefail
source_dir="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

setup() {  # $1: what the stand-in build does (ok or fail)
  rm -rf "$work/root"
  mkdir -p "$work/root/scripts"
  cp "$source_dir/run" "$work/root/run"
  printf '#!/bin/sh\nexit 0\n' >"$work/root/scripts/deps.sh"
  cat >"$work/root/scripts/build.sh" <<STUB
#!/usr/bin/env bash
echo "target=\${DUDIR_TARGET:-<everything>}" >"$work/root/target"
echo "-- Configuring done"
for i in 1 2 3; do echo "[\$i/3] Building CXX object step\$i.o"; done
if [ "$1" = fail ]; then echo "main.cpp:1: error: boom"; exit 1; fi
mkdir -p "\$1/Dudir.app"
printf '#!/bin/sh\necho "application \$*"\n' >"\$1/Dudir.app/Dudir"
chmod +x "\$1/Dudir.app/Dudir"
STUB
  chmod +x "$work/root/run" "$work/root/scripts/deps.sh" "$work/root/scripts/build.sh"
}

setup ok
out="$("$work/root/run" --headless --run 1 2>"$work/err")" || fail "./run failed: $(cat "$work/err")"
grep -q "target=Dudir" "$work/root/target" || fail "./run built $(cat "$work/root/target"), not only the application"
grep -q "step 3 of 3" "$work/err" || fail "no progress shown: $(cat "$work/err")"
[ "$out" = "application --headless --run 1" ] || fail "the application got: $out"
grep -q "Building CXX object step2.o" "$work/root/build/run-build.log" || fail "the build log was not kept"

setup fail
if "$work/root/run" >/dev/null 2>"$work/err"; then fail "a failed build was not reported"; fi
grep -q "error: boom" "$work/err" || fail "the failure's cause was not shown: $(cat "$work/err")"
echo "ok"
