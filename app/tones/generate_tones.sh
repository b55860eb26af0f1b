#!/usr/bin/env bash
# Makes the reference tones of the string tunings: one "<prefix>_<pitch>.m4a" per line of LIST
# ("<prefix> <pitch> <Hz>"), a plucked string synthesised by sox and encoded to AAC by ffmpeg.
# Tones are cached by their content (the synthesis and encoding parameters) in CACHE, so a rebuild
# only copies them.
#
#   generate_tones.sh LIST BUNDLE_DIR CACHE_DIR
set -euo pipefail

list=$1
bundle=$2
cache=$3

for tool in sox ffmpeg sha256sum; do
  command -v "$tool" >/dev/null || { echo "generate_tones.sh: $tool is needed to make the reference tones" >&2; exit 1; }
done
mkdir -p "$bundle" "$cache"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Raising this number remakes every cached tone.
recipe=2
seconds=3
made=0
copied=0
while read -r prefix pitch hz; do
  [ -n "$prefix" ] || continue
  name="${prefix}_${pitch}.m4a"
  # Bowed and plucked instruments share one timbre here: a plucked string, a short fade-in against
  # clicks, a fade-out over the last second, normalised to -3 dBFS.
  params="recipe=$recipe hz=$hz seconds=$seconds pluck aac 96k 44100 mono"
  key=$(printf '%s' "$params" | sha256sum | cut -c1-24)
  cached="$cache/$key.m4a"
  if [ ! -s "$cached" ]; then
    sox -q -n -r 44100 -b 16 -c 1 "$work/tone.wav" synth "$seconds" pluck "$hz" fade q 0.005 "$seconds" 1 norm -3
    ffmpeg -nostdin -loglevel error -y -i "$work/tone.wav" -c:a aac -b:a 96k -ar 44100 -ac 1 "$work/tone.m4a"
    mv "$work/tone.m4a" "$cached.part.$$"
    mv "$cached.part.$$" "$cached"
    made=$((made + 1))
  fi
  if ! cmp -s "$cached" "$bundle/$name"; then
    cp "$cached" "$bundle/$name.part"
    mv "$bundle/$name.part" "$bundle/$name"
    copied=$((copied + 1))
  fi
done < "$list"
echo "reference tones: $made made, $copied copied into the bundle"
