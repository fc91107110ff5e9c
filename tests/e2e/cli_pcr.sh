#!/usr/bin/env bash
# A wrapped PCR and its event log under parallel writers and after an
# extend that stopped between logging and replacing the register, with
# Python's SHA-1 replaying the chain as the oracle.
# Usage: cli_pcr.sh BIN_DIR
set -u
BIN=${1:?usage: cli_pcr.sh BIN_DIR}
source "$(dirname "$0")/expect_lib.bash"
V=("$BIN/vexirctl" --state-dir "$T/state")
has_err() { grep -qF -- "$1" "$T/err" || fail "$2: stderr lacks '$1': $(head -3 "$T/err")"; }
command -v python3 >/dev/null || { echo "cli_pcr: needs python3 as the SHA-1 oracle" >&2; exit 1; }

# py SCRIPT ARGS...: the oracle, exit 0 when the check holds.
py() { python3 -c "import hashlib, json, sys
def h(b): return hashlib.sha1(b).digest()
def events(path): return [json.loads(l) for l in open(path) if l.strip()]
def replay(evs):
    v = bytes(20)
    for e in evs: v = h(v + bytes.fromhex(e['data_sha1']))
    return v
$1" "${@:2}"; }
# The new value of a register holding hex $1 extended by string $2.
next_value() { py 'print(h(bytes.fromhex(sys.argv[1]) + h(sys.argv[2].encode())).hex())' "$1" "$2"; }
read_pcr() { "${V[@]}" pcr read --pcr "$1"; }
log_state() { # log_state REGISTER LOG: the state verify-log reports in JSON
    "${V[@]}" --format json pcr verify-log --pcr "$1" --event-log "$2" 2>/dev/null |
        python3 -c 'import json,sys; print(json.load(sys.stdin).get("state", "none"))'
}

"${V[@]}" pcr extend --pcr "$T/seed" --fresh --text seed >/dev/null 2>&1 || fail "the device does not start"

# --- parallel writers ---------------------------------------------------------------
# 16 extends of one register at once, with an event log and without: every
# extension lands exactly once, the log's order is the register's order, and
# without a log the printed values still form one chain from the start.
N=16
for mode in log nolog; do
    d=$T/par-$mode
    mkdir -p "$d"
    logopt=()
    [[ $mode == log ]] && logopt=(--event-log "$d/ev" --desc start)
    "${V[@]}" pcr extend --pcr "$d/r" --fresh --text start "${logopt[@]}" >"$d/start" 2>"$d/start.err" ||
        fail "$mode: fresh extend: $(cat "$d/start.err")"
    pids=()
    for i in $(seq 1 $N); do
        [[ $mode == log ]] && logopt=(--event-log "$d/ev" --desc "w$i")
        bounded "${V[@]}" pcr extend --pcr "$d/r" --text "w$i" "${logopt[@]}" >"$d/out.$i" 2>"$d/err.$i" &
        pids+=($!)
    done
    for i in $(seq 1 $N); do
        wait "${pids[$((i - 1))]}" || fail "$mode: parallel extend w$i: exit $?: $(head -2 "$d/err.$i")"
    done
    final=$(read_pcr "$d/r")
    # Chain the printed values: each must extend the one before by its own text.
    py '
d, n, final = sys.argv[1], int(sys.argv[2]), sys.argv[3]
cur = open(d + "/start").read().strip()
left = {i: open("%s/out.%d" % (d, i)).read().strip() for i in range(1, n + 1)}
while left:
    step = [i for i, v in left.items() if v == h(bytes.fromhex(cur) + h(b"w%d" % i)).hex()]
    if len(step) != 1: sys.exit("no single extension follows %s; left %s" % (cur, sorted(left)))
    cur = left.pop(step[0])
sys.exit(0 if cur == final else "the chain ends at %s, the register holds %s" % (cur, final))
' "$d" "$N" "$final" || fail "$mode: $N parallel extends lost or reordered an update"
    if [[ $mode == log ]]; then
        py '
evs = events(sys.argv[1])
want = ["start"] + ["w%d" % i for i in range(1, int(sys.argv[2]) + 1)]
if sorted(e["description"] for e in evs) != sorted(want): sys.exit("events: %s" % [e["description"] for e in evs])
v = bytes(20)
for e in evs:
    if e["data_sha1"] != h(e["description"].encode()).hex(): sys.exit("digest of " + e["description"])
    v = h(v + bytes.fromhex(e["data_sha1"]))
    if e["pcr"] != v.hex(): sys.exit("line " + e["description"] + " logs a value out of order")
sys.exit(0 if v.hex() == sys.argv[3] else "log replays to " + v.hex())
' "$d/ev" "$N" "$final" || fail "log: the event log does not replay to the register"
        expect_rc 0 "log: verify-log after parallel extends" -- "${V[@]}" pcr verify-log --pcr "$d/r" --event-log "$d/ev"
    fi
done

# 16 parallel --fresh on one new name: one makes the register, the others
# find it there, and the one register is the winner's.
d=$T/par-fresh
mkdir -p "$d"
pids=()
for i in $(seq 1 $N); do
    bounded "${V[@]}" pcr extend --pcr "$d/r" --fresh --text "f$i" >"$d/out.$i" 2>"$d/err.$i" &
    pids+=($!)
done
won=()
for i in $(seq 1 $N); do
    if wait "${pids[$((i - 1))]}"; then won+=("$i")
    else grep -qF "already exists" "$d/err.$i" || fail "parallel --fresh f$i: $(head -2 "$d/err.$i")"; fi
done
if [[ ${#won[@]} -ne 1 ]]; then
    fail "parallel --fresh: ${#won[@]} winners (${won[*]}), want 1"
else
    [[ $(read_pcr "$d/r") == $(cat "$d/out.${won[0]}") ]] || fail "parallel --fresh: the register is not the winner's"
fi

# --- an extend that stopped between logging and replacing the register -------------
# The base: a register and its log of two events. Each case adds to or
# changes a copy of the log by hand; only one unapplied event whose logged
# value is the right next value is pending, everything else is a mismatch.
d=$T/crash
mkdir -p "$d"
"${V[@]}" pcr extend --pcr "$d/r" --fresh --text one --event-log "$d/base" --desc one >/dev/null
"${V[@]}" pcr extend --pcr "$d/r" --text two --event-log "$d/base" --desc two >"$d/v2"
v2=$(cat "$d/v2")
v3=$(next_value "$v2" three)
line3='{"data_sha1":"'$(printf three | sha1sum | cut -c1-40)'","description":"three","pcr":"'$v3'"}'
line4='{"data_sha1":"'$(printf four | sha1sum | cut -c1-40)'","description":"four","pcr":"'$(next_value "$v3" four)'"}'
wrong_pcr=${line3/$v3/$v2}
no_pcr='{"data_sha1":"'$(printf three | sha1sum | cut -c1-40)'","description":"three"}'
while IFS='|' read -r name want edit; do
    cp "$d/base" "$d/$name"
    eval "$edit" >>"$d/$name"
    got=$(log_state "$d/r" "$d/$name")
    [[ $got == "$want" ]] || fail "verify-log $name: state '$got', want $want"
    expect_rc 3 "verify-log $name exit" -- "${V[@]}" pcr verify-log --pcr "$d/r" --event-log "$d/$name"
    has_err "$want:" "verify-log $name names its state"
done <<EOF
pending|pending|echo '$line3'
pending-blank-after|pending|printf '%s\n\n' '$line3'
two-ahead|mismatch|printf '%s\n%s\n' '$line3' '$line4'
wrong-value|mismatch|echo '$wrong_pcr'
no-value|mismatch|echo '$no_pcr'
EOF
has_err "matches the log's first 2 event(s)" "mismatch says how far the log matches"
# A changed earlier event with the right-looking last one is tampering too.
py 'evs = events(sys.argv[1]); evs[0]["data_sha1"] = h(b"uno").hex()
print("\n".join(json.dumps(e) for e in evs))' "$d/base" >"$d/edited"
echo "$line3" >>"$d/edited"
[[ $(log_state "$d/r" "$d/edited") == mismatch ]] || fail "verify-log with an edited first event is not a mismatch"
expect_rc 0 "verify-log base" -- "${V[@]}" pcr verify-log --pcr "$d/r" --event-log "$d/base"
[[ $(log_state "$d/r" "$d/base") == match ]] || fail "verify-log base: state is not match"

# The next extend drops a pending event, and only that.
cp "$d/r" "$d/r.before"
expect_rc 0 "extend after a pending event" -- \
    "${V[@]}" pcr extend --pcr "$d/r" --text five --event-log "$d/pending" --desc five
has_err "dropped event log line 3" "extend says it dropped the pending event"
[[ $(cat "$T/out") == $(next_value "$v2" five) ]] || fail "extend after a pending event extended the wrong value"
py 'sys.exit([e["description"] for e in events(sys.argv[1])] != ["one", "two", "five"])' "$d/pending" ||
    fail "log after recovery: $(cat "$d/pending")"
expect_rc 0 "verify-log after recovery" -- "${V[@]}" pcr verify-log --pcr "$d/r" --event-log "$d/pending"
# A log that is wrong in any other way is left as it is: the extend appends.
for name in two-ahead wrong-value; do
    cp "$d/r.before" "$d/r.$name"
    cp "$d/$name" "$d/$name.before"
    expect_rc 0 "extend over a $name log" -- \
        "${V[@]}" pcr extend --pcr "$d/r.$name" --text six --event-log "$d/$name" --desc six
    grep -q "dropped" "$T/err" && fail "extend over a $name log dropped an event"
    [[ $(head -c "$(stat -c %s "$d/$name.before")" "$d/$name") == $(cat "$d/$name.before") ]] ||
        fail "extend over a $name log changed its earlier lines"
done
# Extending into another file: a last event that file already holds is not
# pending, even though the source register lacks it.
cp "$d/base" "$d/fork"
expect_rc 0 "extend into another file" -- \
    "${V[@]}" pcr extend --pcr "$d/r.before" --out "$d/r.fork" --text three --event-log "$d/fork" --desc three
expect_rc 0 "extend into that file again" -- \
    "${V[@]}" pcr extend --pcr "$d/r.before" --out "$d/r.fork" --text seven --event-log "$d/fork" --desc seven
grep -q "dropped" "$T/err" && fail "an event another register holds was dropped"
[[ $(grep -c . "$d/fork") -eq 4 ]] || fail "fork log: $(cat "$d/fork")"
# The first extend of a register stopped the same way: --fresh recovers.
echo '{"data_sha1":"'$(printf one | sha1sum | cut -c1-40)'","description":"one","pcr":"'$(next_value "$(printf '0%.0s' {1..40})" one)'"}' >"$d/first"
[[ $(log_state "$T/seed" "$d/first") == mismatch ]] || fail "a one-event log beside another register is not a mismatch"
expect_rc 0 "fresh extend after a pending first event" -- \
    "${V[@]}" pcr extend --pcr "$d/new" --fresh --text uno --event-log "$d/first" --desc uno
has_err "dropped event log line 1" "fresh extend drops the pending first event"
expect_rc 0 "verify-log after the fresh recovery" -- "${V[@]}" pcr verify-log --pcr "$d/new" --event-log "$d/first"

# --- the lock file ---------------------------------------------------------------------
# It stays beside the register; a link planted in its place is not followed.
d=$T/lock
mkdir -p "$d"
"${V[@]}" pcr extend --pcr "$d/r" --fresh --text a >/dev/null
[[ -f "$d/r.lock" && ! -L "$d/r.lock" ]] || fail "no lock file beside the register"
cp "$d/r" "$d/r.before"
rm "$d/r.lock"
echo keep >"$d/victim"
ln -s "$d/victim" "$d/r.lock"
expect_rc 2 "extend with a symlinked lock file" -- "${V[@]}" pcr extend --pcr "$d/r" --text b
has_err "symbolic link" "the symlinked lock file is named as such"
cmp -s "$d/r" "$d/r.before" || fail "extend with a symlinked lock file changed the register"
[[ $(cat "$d/victim") == keep ]] || fail "the lock file's link target changed"
# A register reached through a symlink shares its target's lock.
rm "$d/r.lock"
ln -s "$d/r" "$d/alias"
expect_rc 0 "extend through a symlink" -- "${V[@]}" pcr extend --pcr "$d/alias" --text c
[[ -f "$d/r.lock" && ! -e "$d/alias.lock" ]] || fail "the link has a lock of its own"

# --- the event log through a link ------------------------------------------------------
# Appended to under the rule of every output: another user's link, or any
# link in a sticky directory, is not followed.
if [[ $(id -u) -eq 0 ]]; then
  d=$T/sticky
  mkdir -p "$d" && chmod 1777 "$d"
  "${V[@]}" pcr extend --pcr "$T/lock/r" --text d >/dev/null
  : >"$T/victim-log"
  ln -s "$T/victim-log" "$d/events"
  chown -h 65534:65534 "$d/events"
  cp "$T/lock/r" "$T/lock/r.before"
  expect_rc 2 "extend with another user's linked event log in a sticky directory" -- \
    "${V[@]}" pcr extend --pcr "$T/lock/r" --text e --event-log "$d/events" --desc e
  has_err "sticky directory" "the refused event-log link is named with its cause"
  [[ ! -s "$T/victim-log" ]] || fail "the linked event log's target was written"
  cmp -s "$T/lock/r" "$T/lock/r.before" || fail "a refused event log still changed the register"
fi

# --- descriptions: UTF-8, checked before the TA extends ----------------------------------
# Refused ones (exit 2) leave register and log as they were, in both output
# modes; accepted ones are logged exactly.
d=$T/desc
mkdir -p "$d"
"${V[@]}" pcr extend --pcr "$d/r" --fresh --text base --event-log "$d/ev" --desc base >/dev/null || fail "desc: base"
while IFS='|' read -r want what desc; do
    desc=$(printf '%b' "$desc")
    for fmt in text json; do
        cp "$d/r" "$d/r.before"
        cp "$d/ev" "$d/ev.before"
        expect_rc "$want" "--desc $what ($fmt)" -- "${V[@]}" --format $fmt pcr extend --pcr "$d/r" --text x \
            --event-log "$d/ev" --desc "$desc"
        if [[ $want -ne 0 ]]; then
            has_err "not UTF-8" "--desc $what ($fmt)"
            cmp -s "$d/r" "$d/r.before" || fail "--desc $what ($fmt): refused, but the register changed"
            cmp -s "$d/ev" "$d/ev.before" || fail "--desc $what ($fmt): refused, but the log changed"
        else
            py 'sys.exit(events(sys.argv[1])[-1]["description"] != sys.argv[2])' "$d/ev" "$desc" ||
                fail "--desc $what ($fmt): logged as $(tail -1 "$d/ev")"
        fi
    done
done <<'EOF'
0|ASCII|plain text
0|two-byte|M\xc3\xbcller
0|four-byte|\xf0\x9f\x94\x92 sealed
2|a stray byte|\xff
2|a truncated sequence|ab\xc3
2|an overlong slash|\xc0\xaf
2|a surrogate|\xed\xa0\x80
2|a lone continuation byte|x\x80y
EOF
[[ $(log_state "$d/r" "$d/ev") == match ]] || fail "desc: the log no longer matches the register"

[[ $fails -eq 0 ]] || { echo "cli_pcr: $fails failure(s)" >&2; exit 1; }
echo "cli_pcr: ok"
