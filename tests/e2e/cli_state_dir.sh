#!/usr/bin/env bash
# The state directory through vexirctl: which commands make a device, how
# a missing, empty or untrustworthy one is refused, and that errors in it
# name the file and the real cause.
# Usage: cli_state_dir.sh BIN_DIR
set -u
BIN=${1:?usage: cli_state_dir.sh BIN_DIR}
T=$(mktemp -d)
trap 'umount "$T/full" 2>/dev/null; rm -rf "$T"' EXIT
VX=$BIN/vexirctl
fails=0
fail() { echo "FAIL: $*" >&2; fails=$((fails + 1)); }
run() { # run WANT WHAT -- cmd...
    local want=$1 what=$2; shift 3
    "$@" >"$T/out" 2>"$T/err" </dev/null
    local rc=$?
    [[ $rc -eq $want ]] || fail "$what: exit $rc, want $want; stderr: $(head -3 "$T/err")"
}
has_err() { grep -qF -- "$1" "$T/err" || fail "$2: stderr lacks '$1': $(head -3 "$T/err")"; }
lacks_err() { ! grep -qF -- "$1" "$T/err" || fail "$2: stderr has '$1': $(head -3 "$T/err")"; }

# A made device and its key set, for the read-only commands below.
DEV=$T/dev
run 0 "gen-key makes a device" -- "$VX" --state-dir "$DEV" gen-key --pub-out "$T/pub.der" --keyset-out "$T/ks"
has_err "new device at $DEV" "gen-key on a fresh directory"
[[ $(grep -c "new device" "$T/err") -eq 1 ]] || fail "gen-key: 'new device' said more than once"
run 0 "second gen-key" -- "$VX" --state-dir "$DEV" gen-key --pub-out "$T/pub2.der" --keyset-out "$T/ks2"
lacks_err "new device" "gen-key on an existing device"
run 0 "a register on the device" -- "$VX" --state-dir "$DEV" pcr extend --fresh --text abc \
    --pcr "$T/reg.pcr" --event-log "$T/reg.log"

# --- read-only commands never make a device ---------------------------------
readonly_cmds=(
    "oem-flag"
    "pcr read"
    "tee integrity-flag"
    "verify vexir --keyset $T/ks"
    "get-cert sd --keyset $T/ks --out $T/sd.der"
    "pcr read --pcr $T/reg.pcr"
    "pcr verify-log --pcr $T/reg.pcr --event-log $T/reg.log"
    "pcr extend --pcr $T/reg.pcr --text more --out $T/reg2.pcr"
)
mkdir "$T/empty"
for c in "${readonly_cmds[@]}"; do
    read -r -a args <<<"$c"
    run 1 "$c on a mistyped directory" -- "$VX" --state-dir "$T/typo/state" "${args[@]}"
    has_err "no device at $T/typo/state" "$c on a mistyped directory"
    has_err "gen-key" "$c: the hint names the commands that make a device"
    [[ -e $T/typo ]] && { fail "$c created $T/typo"; rm -rf "$T/typo"; }
    run 1 "$c on a directory without a key" -- "$VX" --state-dir "$T/empty" "${args[@]}"
    has_err "no device at $T/empty" "$c on a keyless directory"
    [[ -z $(ls -A "$T/empty") ]] || { fail "$c wrote into $T/empty: $(ls -A "$T/empty")"; rm -rf "$T/empty"/* "$T/empty"/.??*; }
done
[[ -e $T/reg2.pcr ]] && fail "pcr extend without a device wrote a register"

# --- info answers what the build carries without a device, and makes none ----
json_is() { python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); sys.exit(0 if eval(sys.argv[2]) else 1)' "$T/out" "$1"; }
H=$T/fresh-home
mkdir -p "$H"
for where in "--state-dir $T/typo/state" "--state-dir $T/empty" ""; do
    read -r -a opts <<<"$where"
    run 0 "info ${where:-on the default device} (none there)" -- env -u VEXIR_STATE_DIR HOME="$H" XDG_STATE_HOME= \
        "$VX" "${opts[@]}" info
    grep -q '^TA version: *1\.' "$T/out" || fail "info without a device: no TA version: $(head -2 "$T/out")"
    grep -q '^integrity flag: unknown' "$T/out" || fail "info without a device: the flag is not unknown"
    run 0 "info json ${where:-on the default device} (none there)" -- env -u VEXIR_STATE_DIR HOME="$H" XDG_STATE_HOME= \
        "$VX" "${opts[@]}" --format json info
    json_is 'd["ok"] and d["integrity_flag"] is None and not d["device"]["present"] and "no device" in d["device"]["reason"] and \
        d["uuid"]=="00000000-0000-0000-0000-000000000046" and d["root"]["sha256"]' ||
        fail "info json without a device: $(head -c 300 "$T/out")"
done
[[ -e $T/typo ]] && fail "info created $T/typo"
[[ -z $(ls -A "$T/empty") ]] || fail "info wrote into $T/empty: $(ls -A "$T/empty")"
[[ -z $(ls -A "$H") ]] || fail "info made the default device: $(find "$H")"
run 0 "info json on a device" -- "$VX" --state-dir "$DEV" --format json info
json_is 'd["integrity_flag"]==0 and d["device"]=={"present": True, "reason": None} and d["state_dir"]' ||
    fail "info json on a device: $(head -c 300 "$T/out")"

# --- the commands that make state say so once --------------------------------
TID=00000000000000000000000000000046
printf 'plain' >"$T/plain"
creating=(
    "pcr extend --fresh --text abc --pcr @/pcr.bin --event-log @/pcr.log"
    "tee integrity-flag --set 0"
    "tee wrap --tid $TID --in $T/plain --out @/wrapped"
)
i=0
for c in "${creating[@]}"; do
    i=$((i + 1))
    d=$T/made$i
    c=${c//@/$T/out$i}
    mkdir -p "$T/out$i"
    read -r -a args <<<"$c"
    run 0 "$c on a fresh directory" -- "$VX" --state-dir "$d" "${args[@]}"
    has_err "new device at $d" "$c"
    [[ -f $d/device_key ]] || fail "$c: no device key in $d"
done

# --- empty names are usage errors, not the default device --------------------
H=$T/home
mkdir -p "$H"
run 2 "--state-dir ''" -- env HOME="$H" XDG_STATE_HOME= "$VX" --state-dir "" info
run 2 "--state-dir '' on a creating command" -- env HOME="$H" XDG_STATE_HOME= \
    "$VX" --state-dir "" tee integrity-flag --set 0
run 2 "VEXIR_STATE_DIR=''" -- env HOME="$H" XDG_STATE_HOME= VEXIR_STATE_DIR= "$VX" tee integrity-flag --set 0
has_err "VEXIR_STATE_DIR is set but empty" "empty VEXIR_STATE_DIR"
[[ -e $H/.local ]] && fail "an empty state directory name reached the default device in \$HOME"
# An explicit directory wins over an empty variable.
run 0 "--state-dir over an empty VEXIR_STATE_DIR" -- env VEXIR_STATE_DIR= "$VX" --state-dir "$DEV" oem-flag

# A relative HOME or XDG_STATE_HOME is ignored: the default device never
# lies under the working directory.
mkdir -p "$T/cwd"
(cd "$T/cwd" && env -u VEXIR_STATE_DIR HOME=rel XDG_STATE_HOME=relx "$VX" info >"$T/out" 2>"$T/err")
[[ -z $(ls -A "$T/cwd") ]] || fail "a relative HOME or XDG_STATE_HOME was used: $(ls -A "$T/cwd")"
lacks_err "no device at rel" "relative HOME"
lacks_err "no device at relx" "relative XDG_STATE_HOME"

# --- untrustworthy state directories, through the tool -----------------------
mk() { rm -rf "$1"; "$VX" --state-dir "$1" tee integrity-flag --set 0 >/dev/null 2>&1 || fail "cannot make $1"; }
mk "$T/s1"; chmod 0777 "$T/s1"
run 1 "world-writable state directory" -- "$VX" --state-dir "$T/s1" oem-flag
has_err "chmod 700 $T/s1" "world-writable state directory"
mk "$T/s2"; ln -s "$T/s2" "$T/s2link"
run 1 "symlinked state directory" -- "$VX" --state-dir "$T/s2link" oem-flag
has_err "symbolic link" "symlinked state directory"
mk "$T/s3"; ln "$T/s3/device_key" "$T/s3-key-copy"
run 1 "device key with two links" -- "$VX" --state-dir "$T/s3" gen-key --pub-out "$T/p3" --keyset-out "$T/k3"
has_err "remove the extra link" "device key with two links"
[[ -e $T/k3 || -e $T/p3 ]] && fail "a refused device still wrote a key set"

# --- the integrity flag file: the real cause, never the TA's -3 --------------
flag_cases=(
    "dir|not a regular file"
    "text|does not hold a decimal 32-bit integer"
)
for fc in "${flag_cases[@]}"; do
    kind=${fc%%|*} want=${fc#*|}
    d=$T/flag-$kind
    mk "$d"
    rm -f "$d/integrity_flag"
    case $kind in
        dir) mkdir "$d/integrity_flag" ;;
        text) echo "not a number" >"$d/integrity_flag" ;;
    esac
    for c in "oem-flag" "pcr read" "tee integrity-flag"; do
        read -r -a args <<<"$c"
        run 1 "$c with integrity_flag as $kind" -- "$VX" --state-dir "$d" "${args[@]}"
        has_err "$d/integrity_flag" "$c with integrity_flag as $kind"
        has_err "$want" "$c with integrity_flag as $kind"
        lacks_err "(-3)" "$c with integrity_flag as $kind"
    done
done

if [[ $(id -u) -eq 0 ]] && command -v setpriv >/dev/null; then
    AS_NOBODY=(setpriv --reuid=65534 --regid=65534 --clear-groups)
    # A device of uid 65534 whose flag file its owner cannot read.
    d=$T/nobody/state
    mkdir -p "$T/nobody" && chown 65534:65534 "$T/nobody" && chmod 0755 "$T"
    run 0 "uid 65534 makes a device" -- "${AS_NOBODY[@]}" "$VX" --state-dir "$d" tee integrity-flag --set 0
    chmod 000 "$d/integrity_flag"
    run 1 "unreadable integrity_flag" -- "${AS_NOBODY[@]}" "$VX" --state-dir "$d" oem-flag
    has_err "cannot read $d/integrity_flag: Permission denied" "unreadable integrity_flag"
    lacks_err "(-3)" "unreadable integrity_flag"
    # Root does not take another user's device for its own.
    chmod 600 "$d/integrity_flag"
    run 1 "state directory of another user" -- "$VX" --state-dir "$d" gen-key --pub-out "$T/p4" --keyset-out "$T/k4"
    has_err "owned by uid 65534" "state directory of another user"
    [[ -e $T/k4 ]] && fail "gen-key wrote a key set on another user's device"

    # A full disk while making a device: ENOSPC with the path.
    mkdir -p "$T/full"
    if mount -t tmpfs -o size=8k,mode=0700 vexir-full "$T/full" 2>/dev/null; then
        head -c 65536 /dev/zero >"$T/full/fill" 2>/dev/null
        run 1 "gen-key on a full disk" -- "$VX" --state-dir "$T/full/state" gen-key \
            --pub-out "$T/p5" --keyset-out "$T/k5"
        has_err "No space left on device" "gen-key on a full disk"
        has_err "$T/full/state" "gen-key on a full disk"
        lacks_err "key set" "gen-key on a full disk"
        umount "$T/full"
    else
        echo "cli_state_dir: note: tmpfs mount not allowed here, full-disk case not run" >&2
    fi
else
    echo "cli_state_dir: note: not root (or no setpriv): second-user and full-disk cases not run" >&2
fi

if [[ $fails -ne 0 ]]; then
    echo "cli_state_dir: $fails failure(s)" >&2
    exit 1
fi
echo "cli_state_dir: ok"
