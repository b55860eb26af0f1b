#!/usr/bin/env bash
# scripts/deps.sh and scripts/build.sh on their own, with stand-ins for dpkg-query, apt-get and
# cmake: the package check asks dpkg once for the whole list and installs exactly what is missing;
# the build configures an existing tree again only when an option given differs from its cache.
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
