#!/usr/bin/env bash
# Installs the Debian packages of scripts/packages.txt that are missing. Nothing else is downloaded.
#   scripts/deps.sh [LIST]   LIST: another list, scripts/LIST-packages.txt (bench: what bench/idle needs)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
list="$here/packages.txt"
[ $# -eq 0 ] || list="$here/$1-packages.txt"
[ -f "$list" ] || { echo "error: no package list $list" >&2; exit 1; }
# One or more package names a line; # starts a comment.
read -r -a wanted <<<"$(sed 's/#.*//' "$list" | tr '\n' ' ')"
# dpkg is asked once for all of them (one query a package took seconds on every ./run and ./test).
# It answers nothing for a package it has never heard of, which is then missing too.
declare -A installed=()
while IFS=$'\t' read -r name status; do
  [ "$status" = "install ok installed" ] && installed["$name"]=1
done < <(dpkg-query -W -f='${Package}\t${Status}\n' "${wanted[@]}" 2>/dev/null || true)
missing=()
for p in "${wanted[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "Installing Debian packages: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "error: need root or sudo to install: ${missing[*]}" >&2; exit 1; }
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
# jackd2 would ask whether to allow real-time priority: the answer is given beforehand (no).
if printf '%s\n' "${missing[@]}" | grep -qx jackd2; then
  echo "jackd2 jackd/tweak_rt_limits boolean false" | "${sudo_cmd[@]}" debconf-set-selections
fi
# Another apt-get or dpkg may hold the package locks (unattended upgrades often do, right after a
# desktop starts): they are waited for, up to DUDIR_APT_LOCK_WAIT seconds (300), said once. apt-get
# waits for dpkg's lock itself (DPkg::Lock::Timeout); a command that still finds a lock held (the
# package lists' lock, which update takes and no option waits for) is tried again every few seconds.
lock_wait="${DUDIR_APT_LOCK_WAIT:-300}"
[[ $lock_wait =~ ^[0-9]+$ ]] || { echo "error: DUDIR_APT_LOCK_WAIT is not a number of seconds: $lock_wait" >&2; exit 1; }
retry=5
[ "$lock_wait" -ge 30 ] || retry=1
errors="$(mktemp)"
trap 'rm -f "$errors"' EXIT
said=0
apt_get() {
  local until=$((SECONDS + lock_wait)) code
  while :; do
    code=0
    "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o "DPkg::Lock::Timeout=$lock_wait" "$@" \
      2>"$errors" || code=$?
    if [ "$code" -eq 0 ] || [ "$SECONDS" -ge "$until" ] ||
      ! grep -qE "Could not get lock|Unable to (lock|acquire)" "$errors"; then
      cat "$errors" >&2
      return "$code"
    fi
    if [ "$said" -eq 0 ]; then
      echo "Another package manager holds the package lock ($(grep -m1 -oE 'held by process [0-9]+( \([^)]*\))?' "$errors" ||
        echo 'apt-get or dpkg')): waiting for it, up to $lock_wait s"
      said=1
    fi
    sleep "$retry"
  done
}
apt_get update -q
apt_get install -y -q --no-install-recommends "${missing[@]}"
