#!/usr/bin/env bash
# thread_start_check.sh SOURCE_DIR: every thread the product starts is started by
# platform::startThread, which gives it an alternate signal stack (a stack overflow on a thread
# without one ends the process with no crash report). Fails on a plain std::thread, std::jthread,
# std::async, thrd_create or pthread_create in the product's sources, unless the line, or the one
# before it, carries the comment "own alternate stack:" saying where that thread gets one.
set -euo pipefail
root="$1"
folders=(app crashcore dudir platform screens sdk settings sqdb)
found=0
while IFS= read -r -d '' file; do
  out=$(awk -v file="${file#"$root"/}" '
    {
      line = $0
      code = line
      sub(/\/\/.*/, "", code)                       # a comment names, it does not start
      if (code ~ /^[[:space:]]*\*/) code = ""       # inside a block comment
      starts = 0
      if (code ~ /std::thread[[:space:]]*[({]/ && code !~ /std::thread[[:space:]]*(\(\)|\{\})/) starts = 1
      if (code ~ /std::thread[[:space:]]+[A-Za-z_][A-Za-z0-9_]*[[:space:]]*[({]/ &&
          code !~ /std::thread[[:space:]]+startThread[[:space:]]*\(/) starts = 1
      if (code ~ /make_(unique|shared)<std::thread>[[:space:]]*\(/) starts = 1
      if (code ~ /std::jthread|std::async[[:space:]]*\(|thrd_create[[:space:]]*\(|pthread_create[[:space:]]*\(/) starts = 1
      if (starts && line !~ /own alternate stack:/ && previous !~ /own alternate stack:/)
        printf "%s:%d: %s\n", file, NR, line
      previous = line
    }' "$file")
  if [ -n "$out" ]; then
    printf '%s\n' "$out"
    found=1
  fi
done < <(for f in "${folders[@]}"; do
           # Only the files that name a way of starting a thread at all are read line by line.
           [ -d "$root/$f" ] && grep -rlZE --include='*.cpp' --include='*.cc' --include='*.c' --include='*.h' \
             --include='*.mm' 'std::thread|std::jthread|std::async|thrd_create|pthread_create' "$root/$f" || true
         done)
if [ "$found" -ne 0 ]; then
  echo "A thread started without platform::startThread has no alternate signal stack: start it with startThread," >&2
  echo "or give it one first thing and say where with an \"own alternate stack:\" comment." >&2
  exit 1
fi
echo "every thread start goes through platform::startThread"
