#!/usr/bin/env bash
# scripts/readme-picture.sh [BUILD_DIR]: makes docs/easy-screen.png, the picture at the top of the
# README: the Easy screen of a fresh home (all instruments, equal temperament, A 440) hearing a
# guitar's A string played 8 cents sharp, as the iPad layout shows it. Runs headless with a
# recorded tone; builds the application first (as ./run does) when BUILD_DIR has none.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build/release}"
app="$build/Dudir.app/Dudir"
if [ ! -x "$app" ]; then
  "$root/scripts/deps.sh"
  DUDIR_TARGET=Dudir "$root/scripts/build.sh" "$build" -DDUDIR_BENCH=OFF
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# A2 (110 Hz) 8 cents sharp: 110 * 2^(8/1200).
sox -n -r 44100 -c 1 -b 16 "$work/a2.wav" synth 6 sine 110.51 vol 0.5
mkdir -p "$root/docs"
DUDIR_HOME="$work/home" SDL_AUDIODRIVER=dummy "$app" --headless --device ipad --input "$work/a2.wav" \
  --script 'wait 0.5; tap-view nav.right; wait 0.5; tap-view mode.easy; wait 3; snapshot '"$root/docs/easy-screen.png"
echo "wrote $root/docs/easy-screen.png"
