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
  # An existing tree takes the options given now (a tree made before an option existed gets it too).
  cmake "$dir" "$@" >/dev/null
fi
cmake --build "$dir" -j "$jobs" ${DUDIR_TARGET:+--target "$DUDIR_TARGET"}
