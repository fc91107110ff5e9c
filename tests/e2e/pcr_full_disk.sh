#!/usr/bin/env bash
# pcr extend on a full file system (a small tmpfs in a private mount
# namespace): the error names the file and ENOSPC, and the register and its
# event log are left as they were, in step. Needs root to mount.
# Usage: pcr_full_disk.sh BIN_DIR
set -u
BIN=${1:?usage: pcr_full_disk.sh BIN_DIR}
skip() { printf 'pcr_full_disk.sh: Skipped\n%s\n[  SKIPPED ] e2e.pcr_full_disk\n' "$1"; exit 0; }
if [[ -z ${PCR_FULL_DISK_NS:-} ]]; then
    [[ $(id -u) -eq 0 ]] || skip "mounting a small tmpfs needs root"
    unshare -m true 2>/dev/null || skip "no private mount namespace here (unshare -m is refused)"
    PCR_FULL_DISK_NS=1 exec unshare -m bash "$0" "$@"
fi
source "$(dirname "$0")/expect_lib.bash"
V=("$BIN/vexirctl" --state-dir "$T/state")
has_err() { grep -qF -- "$1" "$T/err" || fail "$2: stderr lacks '$1': $(head -3 "$T/err")"; }
M=$T/m
mkdir -p "$M"
trap 'umount "$M" 2>/dev/null; rm -rf "$T"' EXIT
mount -t tmpfs -o size=64k,mode=0700 tmpfs "$M" || skip "cannot mount a tmpfs here"
fill() { dd if=/dev/zero of="$M/fill" bs=4096 >/dev/null 2>&1; }  # until the disk is full
unfill() { rm -f "$M/fill"; }
leftovers() { # temporary files left beside the register
    local f
    for f in "$M"/*; do
        case ${f##*/} in r | r.lock | ev | fill) ;; *) fail "$1: left $f behind" ;; esac
    done
}

"${V[@]}" pcr extend --pcr "$M/r" --fresh --text one --event-log "$M/ev" --desc one >/dev/null ||
    fail "cannot start a register on the tmpfs"
cp "$M/r" "$T/r.0"
cp "$M/ev" "$T/ev.0"
fill
# Each case extends with the disk full and must change nothing. The log's
# last page has room for one more line, so with it the append succeeds and
# the register's replacement fails; a new log fails at the append.
while IFS='|' read -r what failing args; do
    eval "opts=($args)"
    expect_rc 2 "$what" -- "${V[@]}" pcr extend --pcr "$M/r" --text two "${opts[@]}"
    has_err "$M/$failing" "$what names the file"
    has_err "No space left on device" "$what names the cause"
    cmp -s "$M/r" "$T/r.0" || fail "$what changed the register"
    cmp -s "$M/ev" "$T/ev.0" || fail "$what changed the event log"
    [[ -e "$M/new-ev" ]] && fail "$what left a new event log behind"
    leftovers "$what"
done <<EOF
register alone|r|
register with its log|r|--event-log "$M/ev" --desc two
a new log|new-ev|--event-log "$M/new-ev" --desc two
EOF
expect_rc 0 "verify-log on the full disk" -- "${V[@]}" pcr verify-log --pcr "$M/r" --event-log "$M/ev"
unfill
expect_rc 0 "extend once there is space" -- "${V[@]}" pcr extend --pcr "$M/r" --text two --event-log "$M/ev" --desc two
grep -q dropped "$T/err" && fail "a failed extend left an event to drop"
expect_rc 0 "verify-log once there is space" -- "${V[@]}" pcr verify-log --pcr "$M/r" --event-log "$M/ev"
grep -q "(2 events)" "$T/out" || fail "verify-log: $(cat "$T/out")"

[[ $fails -eq 0 ]] || { echo "pcr_full_disk: $fails failure(s)" >&2; exit 1; }
echo "pcr_full_disk: ok"
