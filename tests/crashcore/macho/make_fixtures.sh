#!/usr/bin/env bash
# Builds the Mach-O fixtures with Debian's clang and ld64.lld, no SDK:
#   fx_arm64           arm64 iOS executable: C functions, an Objective-C root class with a category
#   fx_arm64_stripped  the same without local symbols
#   fx_x86_64          x86_64 macOS executable: C, Objective-C, a global/local alias, DWARF-only CFI
#   fx_armv7           32-bit ARM iOS executable with Thumb functions
#   fx_unwind_arm64    arm64 iOS executable: one function per kind of compact unwind encoding
#   fx_unwind_x86_64   x86_64 macOS executable: the same for x86_64
# Usage: make_fixtures.sh SOURCE_DIR OUTPUT_DIR
set -euo pipefail
src="$1"
out="$2"
find_tool() {
    for name in "$@"; do
        if command -v "$name" >/dev/null 2>&1; then command -v "$name"; return 0; fi
    done
    echo "missing tool: $*" >&2
    return 1
}
cc="$(find_tool clang-14 clang)"
ld="$(find_tool ld64.lld-14 ld64.lld)"
strip="$(find_tool llvm-strip-14 llvm-strip)"
mkdir -p "$out/obj"
o="$out/obj"
common=(-O1 -fno-stack-protector -g0)

# arm64 iOS
t=(-target arm64-apple-ios8.0)
"$cc" "${t[@]}" "${common[@]}" -c "$src/functions.c" -o "$o/functions_arm64.o"
"$cc" "${t[@]}" "${common[@]}" -fobjc-runtime=ios-8.0 -c "$src/objc.m" -o "$o/objc_arm64.o"
"$cc" "${t[@]}" "${common[@]}" -c "$src/stub.c" -o "$o/stub_arm64.o"
"$ld" -execute -arch arm64 -platform_version ios 8.0 8.0 -e _main -o "$out/fx_arm64" \
    "$o/functions_arm64.o" "$o/objc_arm64.o" "$o/stub_arm64.o"
"$strip" -x -o "$out/fx_arm64_stripped" "$out/fx_arm64"

# x86_64 macOS
t=(-target x86_64-apple-macos10.12)
"$cc" "${t[@]}" "${common[@]}" -c "$src/functions.c" -o "$o/functions_x86_64.o"
"$cc" "${t[@]}" "${common[@]}" -fobjc-runtime=macosx-10.12 -c "$src/objc.m" -o "$o/objc_x86_64.o"
"$cc" "${t[@]}" "${common[@]}" -c "$src/stub.c" -o "$o/stub_x86_64.o"
"$cc" "${t[@]}" -c "$src/aliases_x86_64.s" -o "$o/aliases_x86_64.o"
"$ld" -execute -arch x86_64 -platform_version macos 10.12 10.12 -e _main -o "$out/fx_x86_64" \
    "$o/functions_x86_64.o" "$o/objc_x86_64.o" "$o/stub_x86_64.o" "$o/aliases_x86_64.o"

# armv7 iOS (Thumb)
t=(-target armv7-apple-ios8.0 -mthumb)
"$cc" "${t[@]}" "${common[@]}" -c "$src/thumb.c" -o "$o/thumb_armv7.o"
"$ld" -execute -arch armv7 -platform_version ios 8.0 8.0 -e _main -o "$out/fx_armv7" "$o/thumb_armv7.o"

# Compact unwind encodings of every kind (assembly, so the layouts are fixed)
"$cc" -target arm64-apple-ios8.0 -c "$src/unwind_arm64.s" -o "$o/unwind_arm64.o"
"$ld" -execute -arch arm64 -platform_version ios 8.0 8.0 -e _main -o "$out/fx_unwind_arm64" "$o/unwind_arm64.o"
"$cc" -target x86_64-apple-macos10.12 -c "$src/unwind_x86_64.s" -o "$o/unwind_x86_64.o"
"$ld" -execute -arch x86_64 -platform_version macos 10.12 10.12 -e _main -o "$out/fx_unwind_x86_64" \
    "$o/unwind_x86_64.o"
