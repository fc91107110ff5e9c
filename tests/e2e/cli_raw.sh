#!/usr/bin/env bash
# vexirctl raw and tee: PCR values, exit codes, status lines, the
# integrity flag refusing commands. Usage: cli_raw.sh BIN_DIR
set -u
BIN=${1:?usage: cli_raw.sh BIN_DIR}
source "$(dirname "$0")/expect_lib.bash"
V=("$BIN/vexirctl" --state-dir "$T/state")
hexof() { od -An -v -tx1 "$1" | tr -d ' \n'; }

# A fresh register reads as twenty zero bytes; the status line says so.
expect_rc 0 "read fresh" -- "${V[@]}" raw CMD_READ_PCR --in /dev/null --out "$T/zero"
[[ $(hexof "$T/zero") == "$(printf '00%.0s' {1..20})" ]] || fail "fresh register is not zero: $(hexof "$T/zero")"
grep -qx 'status 0x00000000 (0) VEXIR_OK: success' "$T/err" || fail "success status line: $(cat "$T/err")"

# CMD_EXTEND_PCR with "abc" on a fresh register, the request built by hand:
# TLV_WRAPPED_PCR empty, TLV_EXTEND_PCR_DATA "abc", TLV_TID = the TA's UUID.
printf '\xfe\x21\x00''\x0d\x00\x00\x00\x00''\x0e\x03\x00\x00abc''\x0f\x10\x00\x00\x00' >"$T/req"
printf '\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x46' >>"$T/req"
expect_rc 0 "extend abc (by number)" -- "${V[@]}" raw 0xCE --in "$T/req" --out "$T/pcr1"
expect_rc 0 "read extended" -- "${V[@]}" raw 205 --in "$T/pcr1" --out "$T/v1"
[[ $(hexof "$T/v1") == ccd5bd41458de644ac34a2478b58ff819bef5acf ]] || fail "abc extension: $(hexof "$T/v1")"
# stdin and stdout are the defaults.
"${V[@]}" raw CMD_READ_PCR <"$T/pcr1" 2>/dev/null >"$T/v1b" || fail "raw via stdin/stdout"
cmp -s "$T/v1" "$T/v1b" || fail "stdin/stdout answer differs"

# The typed subcommand reaches the same value, and a second extension chains.
expect_rc 0 "pcr extend --fresh" -- "${V[@]}" pcr extend --pcr "$T/pcr2" --fresh --text abc
[[ $(cat "$T/out") == ccd5bd41458de644ac34a2478b58ff819bef5acf ]] || fail "typed extend: $(cat "$T/out")"
expect_rc 0 "pcr extend empty" -- "${V[@]}" pcr extend --pcr "$T/pcr3" --fresh --data /dev/null
[[ $(cat "$T/out") == 31a2dc4c22f9c5444a41625d05f95898e055f750 ]] || fail "empty extension: $(cat "$T/out")"

# Failures: the TA's status is reported, the exit code is 1, --out is untouched.
echo keep >"$T/keep"
expect_rc 1 "unknown id" -- "${V[@]}" raw 0xC6 --in /dev/null --out "$T/keep"
grep -q '^status 0xFFFFFFFF (-1) VEXIR_ERR_UNKNOWN_COMMAND' "$T/err" || fail "unknown status line: $(cat "$T/err")"
[[ $(cat "$T/keep") == keep ]] || fail "--out written on failure"
printf '\xfe\x00\x00' >"$T/empty-tlv"
expect_rc 1 "missing field" -- "${V[@]}" raw CMD_EXTEND_PCR --in "$T/empty-tlv" --out "$T/keep"
grep -q '^status 0xFFFFFFF1 (-15) VEXIR_ERR_MISSING_FIELD' "$T/err" || fail "-15 status line: $(cat "$T/err")"
expect_rc 1 "not a PCR" -- "${V[@]}" raw CMD_READ_PCR --in "$T/req"
grep -q '^status 0xFFFFFFFD (-3)' "$T/err" || fail "-3 status line: $(cat "$T/err")"

# Usage and I/O errors: exit 2 with the message and a hint line.
expect_rc 2 "bad name" -- "${V[@]}" raw CMD_NOPE --in /dev/null
expect_rc 2 "bad number" -- "${V[@]}" raw 0x1ffffffff --in /dev/null
expect_rc 2 "missing input" -- "${V[@]}" raw CMD_READ_PCR --in "$T/does-not-exist"
[[ $(wc -l <"$T/err") -eq 2 ]] && grep -q '^vexirctl raw: hint: check the path' "$T/err" ||
    fail "I/O error is not its line and a hint: $(cat "$T/err")"
expect_rc 2 "no subcommand" -- "${V[@]}"
expect_rc 2 "unknown option" -- "${V[@]}" raw CMD_READ_PCR --bogus
expect_rc 0 "help" -- "${V[@]}" raw --help
grep -q 'COMMAND' "$T/out" || fail "raw --help prints no usage"
expect_rc 0 "tee help" -- "${V[@]}" tee wrap --help

# The integrity flag: once set, every command is refused with the flag.
expect_rc 0 "set flag" -- "${V[@]}" tee integrity-flag --set 1
[[ $(cat "$T/out") == 1 ]] || fail "flag reads $(cat "$T/out")"
expect_rc 1 "refused read" -- "${V[@]}" raw CMD_READ_PCR --in /dev/null
grep -q '^status 0x00000001 (1)' "$T/err" || fail "flag status line: $(cat "$T/err")"
expect_rc 1 "refused oem flag" -- "${V[@]}" raw CMD_GET_OEM_FLAG --in /dev/null
expect_rc 1 "refused typed" -- "${V[@]}" pcr read
grep -q 'integrity' "$T/err" || fail "typed refusal names no integrity flag: $(cat "$T/err")"
expect_rc 0 "clear flag" -- "${V[@]}" tee integrity-flag --set 0
expect_rc 0 "oem flag clear" -- "${V[@]}" raw CMD_GET_OEM_FLAG --in /dev/null --out "$T/flag"
[[ ! -s "$T/flag" ]] || fail "CMD_GET_OEM_FLAG answered bytes"

# tee wrap: a wrapped 20-byte value for the TA opens as a PCR.
printf '0123456789abcdefghij' >"$T/plain"
expect_rc 0 "tee wrap" -- "${V[@]}" tee wrap --tid 00000000000000000000000000000046 --in "$T/plain" --out "$T/wrapped"
expect_rc 0 "read wrapped" -- "${V[@]}" raw CMD_READ_PCR --in "$T/wrapped" --out "$T/v2"
[[ $(cat "$T/v2") == 0123456789abcdefghij ]] || fail "wrapped value reads $(hexof "$T/v2")"
expect_rc 2 "tee wrap bad tid" -- "${V[@]}" tee wrap --tid xyz --in "$T/plain" --out "$T/w2"

# The TA console goes where --log says.
expect_rc 0 "log to file" -- "${V[@]}" --log "$T/ta.log" raw CMD_READ_PCR --in /dev/null --out "$T/discard"
grep -q 'VEXIR trustlet v1.1.17' "$T/ta.log" || fail "TA banner not in --log file"
expect_rc 0 "log to stderr" -- "${V[@]}" --log - raw CMD_READ_PCR --in /dev/null --out "$T/discard"
grep -q 'Return code 0' "$T/err" || fail "TA console not on stderr with --log -"

# Outputs that are not regular files are written to, never replaced; a
# symlink keeps pointing at its (atomically replaced) target.
mkfifo "$T/fifo"
bounded cat "$T/fifo" >"$T/from-fifo" &
reader=$!
# vexirctl refuses a FIFO nobody reads, so the reader must have it open
# first (a loaded machine may start it late).
for _ in $(seq 200); do
    find /proc/[0-9]*/fd -lname "$T/fifo" 2>/dev/null | grep -q . && break
    sleep 0.05
done
expect_rc 0 "answer into a FIFO" -- bounded "${V[@]}" raw CMD_READ_PCR --in "$T/pcr1" --out "$T/fifo"
# A writer that never opened the FIFO leaves the reader waiting for one:
# an open and close here gives it end of file instead.
: 1<>"$T/fifo"
wait "$reader" || fail "FIFO reader: exit $?"
[[ -p "$T/fifo" ]] || fail "the FIFO was replaced"
cmp -s "$T/from-fifo" "$T/v1" || fail "FIFO reader got $(hexof "$T/from-fifo")"
echo old >"$T/target"
ln -s "$T/target" "$T/link"
expect_rc 0 "answer through a symlink" -- "${V[@]}" raw CMD_READ_PCR --in "$T/pcr1" --out "$T/link"
[[ -L "$T/link" ]] || fail "the symlink was replaced"
cmp -s "$T/target" "$T/v1" || fail "symlink target not written"

if [[ $fails -ne 0 ]]; then echo "cli_raw: $fails failure(s)" >&2; exit 1; fi
echo "cli_raw: ok"
