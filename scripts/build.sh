#!/usr/bin/env bash
# build.sh DIR [cmake options...]: configures (once) and builds the tree into DIR (only the target
# DUDIR_TARGET when it is set).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="$1"; shift
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"
# The test programs use a precompiled header (DUDIR_TEST_PCH): ccache caches those compilations
# only with this sloppiness.
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros}"
jobs="${DUDIR_JOBS:-$(nproc)}"
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="${DUDIR_BUILD_TYPE:-RelWithDebInfo}" "$@"
elif [ $# -gt 0 ]; then
  # An existing tree takes the options given now (a tree made before an option existed gets it too);
  # when its cache already holds every one of them, cmake is not run again (a configure takes seconds).
  stale=0
  for arg in "$@"; do
    if [[ $arg =~ ^-D([A-Za-z0-9_]+)(:[A-Za-z]+)?=(.*)$ ]]; then
      grep -qxF -e "${BASH_REMATCH[1]}:BOOL=${BASH_REMATCH[3]}" -e "${BASH_REMATCH[1]}:STRING=${BASH_REMATCH[3]}" \
        -e "${BASH_REMATCH[1]}:PATH=${BASH_REMATCH[3]}" -e "${BASH_REMATCH[1]}:FILEPATH=${BASH_REMATCH[3]}" \
        -e "${BASH_REMATCH[1]}:UNINITIALIZED=${BASH_REMATCH[3]}" "$dir/CMakeCache.txt" || stale=1
    else
      stale=1
    fi
  done
  [ "$stale" -eq 0 ] || cmake "$dir" "$@" >/dev/null
fi
cmake --build "$dir" -j "$jobs" ${DUDIR_TARGET:+--target "$DUDIR_TARGET"}
