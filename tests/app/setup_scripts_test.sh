#!/usr/bin/env bash
# scripts/deps.sh and scripts/build.sh on their own, with stand-ins for dpkg-query, apt-get and
# cmake: the package check asks dpkg once for the whole list and installs exactly what is missing,
# waiting for another package manager's lock (and only for a lock); the build configures an existing tree again only when an option given differs from its cache.
set -uo pipefail
source_dir="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
mkdir -p "$work/bin" "$work/scripts"
cp "$source_dir/scripts/deps.sh" "$source_dir/scripts/build.sh" "$work/scripts/"
# Installed: cmake, libc6 (two architectures), ninja-build; a package removed with its
# configuration kept; nothing else.
cat >"$work/bin/dpkg-query" <<'STANDIN'
#!/usr/bin/env bash
echo "$*" >>"$CALLS/dpkg-query"
status=0
for p in "$@"; do
  case $p in
    -W|-f=*) ;;
    cmake|ninja-build) printf '%s\tinstall ok installed\n' "$p" ;;
    libc6) printf 'libc6\tinstall ok installed\nlibc6\tinstall ok installed\n' ;;
    removed-pkg) printf 'removed-pkg\tdeinstall ok config-files\n' ;;
    *) echo "dpkg-query: no packages found matching $p" >&2; status=1 ;;
  esac
done
exit $status
STANDIN
printf '#!/bin/sh\necho "$*" >>"$CALLS/apt-get"\n' >"$work/bin/apt-get"
printf '#!/bin/sh\ncat >/dev/null\n' >"$work/bin/debconf-set-selections"
printf '#!/bin/sh\n"$@"\n' >"$work/bin/sudo"
printf '#!/bin/sh\necho "$*" >>"$CALLS/cmake"\n' >"$work/bin/cmake"
chmod +x "$work/bin/"* "$work/scripts/"*.sh
export PATH="$work/bin:$PATH" CALLS="$work/calls"

deps() {  # $1: the list's lines
  rm -rf "$CALLS" && mkdir -p "$CALLS"
  printf '%s\n' "$1" >"$work/scripts/t-packages.txt"
  "$work/scripts/deps.sh" t >"$work/out" 2>&1 || fail "deps.sh failed: $(cat "$work/out")"
}
deps "cmake libc6 # a comment
ninja-build"
[ "$(wc -l <"$CALLS/dpkg-query")" -eq 1 ] || fail "dpkg was asked $(wc -l <"$CALLS/dpkg-query") times"
[ ! -e "$CALLS/apt-get" ] || fail "apt-get ran with everything installed: $(cat "$CALLS/apt-get")"
deps "cmake no-such-pkg
removed-pkg libc6 ninja-build"
[ "$(wc -l <"$CALLS/dpkg-query")" -eq 1 ] || fail "dpkg was asked $(wc -l <"$CALLS/dpkg-query") times"
grep -q "install -y -q --no-install-recommends no-such-pkg removed-pkg$" "$CALLS/apt-get" ||
  fail "apt-get was not asked for exactly the missing packages: $(cat "$CALLS/apt-get" 2>/dev/null)"

# Another package manager holds the lock: apt-get is told to wait for dpkg's lock, and a command that
# finds a lock held is tried again (the message said once) until it gets it, or until the wait ends.
# The stand-in fails as a locked apt-get does for its first $LOCKED calls.
cat >"$work/bin/apt-get" <<'STANDIN'
#!/bin/sh
echo "$*" >>"$CALLS/apt-get"
if [ "$(wc -l <"$CALLS/apt-get")" -le "$LOCKED" ]; then
  echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)" >&2
  echo "E: Unable to lock directory /var/lib/apt/lists/" >&2
  exit 100
fi
if [ -n "${BROKEN:-}" ]; then echo "E: Unable to locate package no-such-pkg" >&2; exit 100; fi
STANDIN
locked() {  # $1: calls that find the lock held, $2: seconds to wait for it; deps.sh's status
  rm -rf "$CALLS" && mkdir -p "$CALLS"
  printf 'cmake no-such-pkg\n' >"$work/scripts/t-packages.txt"
  LOCKED="$1" DUDIR_APT_LOCK_WAIT="$2" "$work/scripts/deps.sh" t >"$work/out" 2>&1
}
locked 2 20 || fail "deps.sh did not wait for the lock: $(cat "$work/out")"
[ "$(grep -c "waiting for it, up to 20 s" "$work/out")" -eq 1 ] || fail "the wait was not said once: $(cat "$work/out")"
grep -q "held by process 4242 (apt-get)" "$work/out" || fail "the lock's holder was not named: $(cat "$work/out")"
[ "$(grep -c "^-o DPkg::Lock::Timeout=20 update -q$" "$CALLS/apt-get")" -eq 3 ] ||
  fail "update was not tried again until it had the lock: $(cat "$CALLS/apt-get")"
grep -q "^-o DPkg::Lock::Timeout=20 install -y -q --no-install-recommends no-such-pkg$" "$CALLS/apt-get" ||
  fail "install did not follow: $(cat "$CALLS/apt-get")"
began=$SECONDS
! locked 1000 2 || fail "deps.sh went on while the lock stayed held"
[ $((SECONDS - began)) -ge 2 ] || fail "deps.sh gave up before its wait was over"
grep -q "E: Could not get lock" "$work/out" || fail "the lock's error was not shown in the end: $(cat "$work/out")"
! grep -q "^-o .* install" "$CALLS/apt-get" || fail "install ran without the lists: $(cat "$CALLS/apt-get")"
# Any other failure is not waited out.
began=$SECONDS
! BROKEN=1 locked 0 20 || fail "deps.sh went on after apt-get failed"
[ $((SECONDS - began)) -lt 5 ] && [ "$(wc -l <"$CALLS/apt-get")" -eq 1 ] ||
  fail "a failure that is no lock was tried again: $(cat "$CALLS/apt-get")"
grep -q "Unable to locate package" "$work/out" || fail "apt-get's error was not shown: $(cat "$work/out")"

# build.sh on a tree whose cache says DUDIR_BENCH=OFF and DUDIR_SKIP_LABELS=a;b (ninja is replaced by
# cmake's stand-in, which only notes its calls).
tree="$work/tree"
mkdir -p "$tree" && touch "$tree/build.ninja"
printf 'DUDIR_BENCH:BOOL=OFF\nDUDIR_SKIP_LABELS:STRING=a;b\nDUDIR_WERROR:BOOL=ON\n' >"$tree/CMakeCache.txt"
configures() {  # the number of times build.sh with these options configured the tree
  rm -rf "$CALLS" && mkdir -p "$CALLS"
  "$work/scripts/build.sh" "$tree" "$@" >"$work/out" 2>&1 || fail "build.sh failed: $(cat "$work/out")"
  grep -c -v "^--build" "$CALLS/cmake"
}
[ "$(configures -DDUDIR_BENCH=OFF "-DDUDIR_SKIP_LABELS=a;b")" -eq 0 ] || fail "an unchanged tree was configured again"
[ "$(configures -DDUDIR_BENCH:BOOL=OFF)" -eq 0 ] || fail "an option with its type was not found in the cache"
[ "$(configures -DDUDIR_BENCH=ON)" -eq 1 ] || fail "a changed option did not configure the tree"
[ "$(configures -DDUDIR_NEW_OPTION=ON)" -eq 1 ] || fail "an option the cache lacks did not configure the tree"
[ "$(configures -Wno-dev)" -eq 1 ] || fail "an argument that is not an option did not configure the tree"
[ "$(configures)" -eq 0 ] || fail "no options configured the tree"
echo "ok"
