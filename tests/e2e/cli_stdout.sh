#!/usr/bin/env bash
# Output that never reaches stdout is a failure: every subcommand run with
# stdout on /dev/full exits non-zero and says so on stderr, in both output
# modes; one that writes nothing there is not troubled by it.
# Usage: cli_stdout.sh BIN_DIR
set -u
BIN=${1:?usage: cli_stdout.sh BIN_DIR}
source "$(dirname "$0")/expect_lib.bash"
V=("$BIN/vexirctl" --state-dir "$T/state")
[[ -w /dev/full ]] || { echo "cli_stdout: needs /dev/full" >&2; exit 1; }

"${V[@]}" gen-key --pub-out "$T/pub.der" --keyset-out "$T/ks" >/dev/null 2>&1 || fail "gen-key"
mkdir "$T/c"
"$BIN/vexir-testca" issue --pub "$T/pub.der" --out-dir "$T/c" >/dev/null 2>&1 || fail "testca issue"
"${V[@]}" store-certs --keyset "$T/ks" --certs-dir "$T/c" >/dev/null 2>&1 || fail "store-certs"
"${V[@]}" pcr extend --pcr "$T/pcr" --fresh --text abc >/dev/null 2>&1 || fail "pcr extend"
printf 'data' >"$T/data"

# Exit with stdout on /dev/full, the message stderr must hold, arguments.
# Data lost on the way to stdout exits 1; an output file given as - keeps
# its own exit 2 (a file that could not be written).
while IFS='|' read -r want msg args; do
    for fmt in text json; do
        read -r -a argv <<<"$args"
        "${V[@]}" --format $fmt "${argv[@]}" >/dev/full 2>"$T/err"
        rc=$?
        [[ $rc -eq $want ]] || fail "$args ($fmt) >/dev/full: exit $rc, want $want; stderr: $(head -2 "$T/err")"
        grep -qF -- "$msg" "$T/err" || fail "$args ($fmt) >/dev/full: stderr lacks '$msg': $(head -2 "$T/err")"
    done
done <<EOF
1|cannot write to stdout: No space left on device|oem-flag
1|cannot write to stdout: No space left on device|info
1|cannot write to stdout: No space left on device|pcr read
1|cannot write to stdout: No space left on device|pcr read --pcr $T/pcr
1|cannot write to stdout: No space left on device|pcr extend --pcr $T/pcr --text more
1|cannot write to stdout: No space left on device|verify vexir --keyset $T/ks
1|cannot write to stdout: No space left on device|tee integrity-flag
1|cannot write to stdout: No space left on device|x509 dump $T/c/sd.der
1|cannot write to stdout: No space left on device|--help
1|cannot write to stdout: No space left on device|--version
1|cannot write to stdout: No space left on device|pcr read --help
EOF
# Written through the output files' path in text mode (exit 2 there), in
# the object under --format json (exit 1).
for args in "get-cert sd --keyset $T/ks" "sign --key sd --keyset $T/ks --in $T/data" "raw CMD_READ_PCR --in /dev/null"; do
    read -r -a argv <<<"$args"
    "${V[@]}" "${argv[@]}" >/dev/full 2>"$T/err"
    rc=$?
    [[ $rc -eq 2 ]] || fail "$args >/dev/full: exit $rc, want 2; stderr: $(head -2 "$T/err")"
    grep -qF -- "to stdout" "$T/err" || fail "$args >/dev/full: stderr does not name stdout: $(head -2 "$T/err")"
    "${V[@]}" --format json "${argv[@]}" >/dev/full 2>"$T/err"
    rc=$?
    [[ $rc -eq 1 ]] || fail "$args (json) >/dev/full: exit $rc, want 1; stderr: $(head -2 "$T/err")"
    grep -qF -- "cannot write to stdout: No space left on device" "$T/err" ||
        fail "$args (json) >/dev/full: stderr lacks the reason: $(head -2 "$T/err")"
done

# A failure the command had already keeps its own exit.
"${V[@]}" get-cert sd --keyset "$T/nope" >/dev/full 2>"$T/err"
[[ $? -eq 2 ]] || fail "a failed command with stdout on /dev/full changed its exit"

# Nothing for stdout: a full or closed stdout is no failure.
for redirect in full closed; do
    rm -f "$T/p2" "$T/k2"
    if [[ $redirect == full ]]; then
        "${V[@]}" gen-key --pub-out "$T/p2" --keyset-out "$T/k2" >/dev/full 2>"$T/err"
    else
        "${V[@]}" gen-key --pub-out "$T/p2" --keyset-out "$T/k2" >&- 2>"$T/err"
    fi
    rc=$?
    [[ $rc -eq 0 ]] || fail "gen-key with stdout $redirect: exit $rc; stderr: $(head -2 "$T/err")"
done
# A closed stdout loses the data of a command that has some.
"${V[@]}" pcr read >&- 2>"$T/err"
[[ $? -eq 1 ]] || fail "pcr read with stdout closed: exit 0"
grep -qF "cannot write to stdout" "$T/err" || fail "pcr read with stdout closed: $(head -2 "$T/err")"

if [[ $fails -ne 0 ]]; then echo "cli_stdout: $fails failure(s)" >&2; exit 1; fi
echo "cli_stdout: ok"
