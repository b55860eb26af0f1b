#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer + UndefinedBehaviorSanitizer) in
# build/fuzz and runs each for a fixed time from its committed seed corpus. Any crash, leak,
# sanitizer report or timeout fails the run. DUDIR_FUZZ_SECONDS sets the time per target (20 s),
# DUDIR_FUZZ_DIR the build folder (build/fuzz), DUDIR_JOBS how many build jobs and fuzz runs at once.
# "fuzz.sh build" only builds, "fuzz.sh run" only runs what was built; with neither it does both.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="${DUDIR_FUZZ_DIR:-$root/build/fuzz}"
seconds="${DUDIR_FUZZ_SECONDS:-20}"
jobs="${DUDIR_JOBS:-$(nproc)}"
mode="${1:-all}"
cc="$(command -v clang-14 || command -v clang || true)"
cxx="$(command -v clang++-14 || command -v clang++ || true)"
if [ -z "$cc" ] || [ -z "$cxx" ]; then
    echo "fuzz.sh: clang is not installed" >&2
    exit 1
fi
# These flags are the whole of the optimisation and debug settings: the build type adds only NDEBUG
# (its own -O2 -g would come after them and win, for a slower build with full debug information).
# The libraries compile as unity builds (DUDIR_UNITY): this tree is built once, not edited.
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -gline-tables-only -O1"
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
if [ ! -f "$dir/build.ninja" ]; then
    cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
        -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
        -DCMAKE_C_FLAGS_RELWITHDEBINFO="-DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-DNDEBUG" \
        -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
        -DDUDIR_FUZZ=ON -DDUDIR_BENCH=OFF -DDUDIR_UNITY=ON >/dev/null
fi
# Each target as the test folder it lives in (under tests/) and its name.
entries=(crashcore/crash_report crashcore/elf_image crashcore/macho_image crashcore/compact_unwind crashcore/dwarf_cfi
         catalogue/catalogue_open sdk/crash_log platform/foundation/json platform/foundation/plist)
targets=()
for entry in "${entries[@]}"; do targets+=("${entry##*/}"); done
if [ "$mode" != run ]; then
    cmake --build "$dir" -j "$jobs" --target "${targets[@]/#/fuzz_}"
fi
[ "$mode" = build ] && exit 0

# One libFuzzer process takes one core: as many targets run at once as there are jobs, each for the
# same fixed time; their results are told in the order of the list.
fuzz_one() {
    local folder="${1%/*}" target="${1##*/}"
    local seeds="$root/tests/$folder/fuzz/corpus/$target"
    # The text crash log is fed the reports of the report reader's corpus.
    [ "$target" = crash_log ] && seeds="$root/tests/crashcore/fuzz/corpus/crash_report"
    local work="$dir/corpus/$target" artifacts="$dir/artifacts"
    mkdir -p "$work" "$artifacts"
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        "$dir/tests/$folder/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$artifacts/$target-" -print_final_stats=1 "$work" "$seeds" >"$dir/fuzz_$target.log" 2>&1
}
report() {
    local target="${1##*/}" code="$2"
    echo "--- fuzz_$target for $seconds s"
    if [ "$code" -ne 0 ]; then
        echo "fuzz_$target FAILED (log: $dir/fuzz_$target.log)"
        tail -n 40 "$dir/fuzz_$target.log"
        status=1
    else
        grep -E "stat::number_of_executed_units|stat::new_units_added" "$dir/fuzz_$target.log" | tr '\n' ' '
        echo
    fi
}
status=0
for ((first = 0; first < ${#entries[@]}; first += jobs)); do
    batch=("${entries[@]:first:jobs}")
    pids=()
    for entry in "${batch[@]}"; do
        fuzz_one "$entry" &
        pids+=($!)
    done
    for i in "${!batch[@]}"; do
        code=0
        wait "${pids[$i]}" || code=$?
        report "${batch[$i]}" "$code"
    done
done
exit $status
