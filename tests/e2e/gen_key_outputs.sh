#!/usr/bin/env bash
# gen-key's two outputs through the real tool: parallel runs onto the same
# names, TIDs the TA could never open, names given twice. The test PKI
# tells whether a public key and a key set belong together (store-certs
# refuses certificates for another key).
# Usage: gen_key_outputs.sh BIN_DIR
set -u
BIN=${1:?usage: gen_key_outputs.sh BIN_DIR}
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/expect_lib.bash"
V=("$BIN/vexirctl" --state-dir "$T/state")
CA=("$BIN/vexir-testca")
has_err() { grep -qF -- "$1" "$T/err" || fail "$2: stderr lacks '$1': $(head -3 "$T/err")"; }

# The device first, so that the racers share one.
expect_rc 0 "first gen-key" -- "${V[@]}" gen-key --pub-out "$T/first.der" --keyset-out "$T/first.ks"

# --- 32 runs onto the same names, without --force -----------------------------
mkdir "$T/race"
for i in $(seq 1 32); do
    bounded "${V[@]}" --format json gen-key --pub-out "$T/race/pub.der" --keyset-out "$T/race/ks" \
        >"$T/race.$i.out" 2>"$T/race.$i.err" &
    echo $! >"$T/race.$i.pid"
done
won=0 refused=0
for i in $(seq 1 32); do
    wait "$(cat "$T/race.$i.pid")"
    rc=$?
    case $rc in
    0) won=$((won + 1)); winner=$i ;;
    2) grep -q "already exists" "$T/race.$i.err" && refused=$((refused + 1)) ||
        fail "racer $i: exit 2 without 'already exists': $(head -2 "$T/race.$i.err")" ;;
    *) fail "racer $i: exit $rc: $(head -2 "$T/race.$i.err")" ;;
    esac
done
[[ $won -eq 1 && $refused -eq 31 ]] || fail "race: $won won, $refused refused, want 1 and 31"
leftover=$(cd "$T/race" && ls -A | grep -vx -e pub.der -e ks)
[[ -z $leftover ]] || fail "race left: $leftover"
if [[ $won -eq 1 ]]; then
    want=$(sha256sum "$T/race/pub.der" | cut -d' ' -f1)
    grep -q "\"sha256\": \"$want\"" "$T/race.$winner.out" || fail "the public key on disk is not the winner's"
    mkdir "$T/race-certs" && "${CA[@]}" issue --pub "$T/race/pub.der" --out-dir "$T/race-certs" >/dev/null 2>&1 || fail "testca issue"
    expect_rc 0 "the raced key set takes certificates for the raced public key" -- \
        "${V[@]}" store-certs --keyset "$T/race/ks" --certs-dir "$T/race-certs"
fi

# --- a taken name stops the pair, whichever it is ---------------------------------
for taken in pub ks; do
    d="$T/taken-$taken" && mkdir "$d" && echo keep >"$d/$taken"
    expect_rc 2 "gen-key with $taken taken" -- "${V[@]}" gen-key --pub-out "$d/pub" --keyset-out "$d/ks"
    has_err "already exists" "$taken taken"
    [[ $(ls -A "$d") == "$taken" && $(cat "$d/$taken") == keep ]] || fail "$taken taken: left $(ls -A "$d")"
done
expect_rc 2 "one name for both outputs" -- "${V[@]}" gen-key --pub-out "$T/same" --keyset-out "$T/./same"
has_err "name the same file" "one name for both"
[[ ! -e $T/same ]] || fail "one name for both: a file was written"

# --- TIDs ---------------------------------------------------------------------
ta=00000000000000000000000000000046
# TID, extra options, exit, stderr
while IFS='|' read -r tid extra want msg; do
    rm -f "$T/t.pub" "$T/t.ks"
    # shellcheck disable=SC2086
    expect_rc "$want" "gen-key --tid $tid $extra" -- "${V[@]}" gen-key --tid "$tid" $extra \
        --pub-out "$T/t.pub" --keyset-out "$T/t.ks"
    [[ -n $msg ]] && has_err "$msg" "--tid $tid $extra"
    if [[ $want -eq 0 ]]; then
        [[ -s $T/t.pub && -s $T/t.ks ]] || fail "--tid $tid $extra: outputs missing"
    else
        [[ ! -e $T/t.pub && ! -e $T/t.ks ]] || fail "--tid $tid $extra: refused but wrote a file"
    fi
done <<EOF
00000000000000000000000000000047||2|could never open the key set
46||2|is not the TA's UUID
$ta||0|
${ta^^}||0|
00000000000000000000000000000047|--allow-foreign-tid|0|
EOF
# What the refusal protects against: that key set does not open here.
mkdir "$T/foreign-certs" && "${CA[@]}" issue --pub "$T/t.pub" --out-dir "$T/foreign-certs" >/dev/null 2>&1 || fail "testca issue foreign"
expect_rc 1 "a foreign-TID key set does not open on this TA" -- \
    "${V[@]}" store-certs --keyset "$T/t.ks" --certs-dir "$T/foreign-certs"

# store-certs wraps its new key set for --tid too, and replaces the only one
# this TA opens: the same refusal, and a key set for another TA never
# replaces it. TID, extra options, exit, stderr; after each, the key set
# given must still open, and only a run in place for this TA replaces it.
expect_rc 0 "gen-key for store-certs" -- "${V[@]}" gen-key --pub-out "$T/own.pub" --keyset-out "$T/own.ks"
mkdir "$T/own-certs" && "${CA[@]}" issue --pub "$T/own.pub" --out-dir "$T/own-certs" >/dev/null 2>&1 || fail "testca issue own"
while IFS='|' read -r tid extra want msg; do
    rm -f "$T/other.ks"
    cp "$T/own.ks" "$T/own.ks.before"
    # shellcheck disable=SC2086
    expect_rc "$want" "store-certs --tid $tid $extra" -- "${V[@]}" store-certs --tid "$tid" $extra \
        --keyset "$T/own.ks" --certs-dir "$T/own-certs"
    [[ -n $msg ]] && has_err "$msg" "store-certs --tid $tid $extra"
    if [[ $want -eq 0 && $extra != *--out* ]]; then
        cmp -s "$T/own.ks" "$T/own.ks.before" && fail "store-certs --tid $tid $extra: key set not replaced"
    else
        cmp -s "$T/own.ks" "$T/own.ks.before" || fail "store-certs --tid $tid $extra: the key set was replaced"
    fi
    # It opens: its certificates come back, or it has none yet (-15, not -3).
    "${V[@]}" get-cert sm0 --keyset "$T/own.ks" --out /dev/null 2>"$T/err" || grep -qF "(-15)" "$T/err" ||
        fail "store-certs --tid $tid $extra: the key set no longer opens: $(head -1 "$T/err")"
    if [[ $want -eq 0 && $extra == *--out* ]]; then [[ -s $T/other.ks ]] || fail "store-certs --tid $tid $extra: no --out"; fi
done <<EOF
00000000000000000000000000000047||2|could never open the key set
00000000000000000000000000000047|--allow-foreign-tid|2|must not replace $T/own.ks
00000000000000000000000000000047|--allow-foreign-tid --out $T/./own.ks|2|must not replace
00000000000000000000000000000047|--allow-foreign-tid --out $T/other.ks|0|
$ta||0|
${ta^^}|--out $T/other.ks|0|
EOF
expect_rc 0 "the stored key set opens" -- "${V[@]}" get-cert sd --keyset "$T/own.ks" --out "$T/own.sd"
cmp -s "$T/own.sd" "$T/own-certs/sd.der" || fail "store-certs stored another SD certificate"

if [[ $fails -ne 0 ]]; then echo "gen_key_outputs: $fails failure(s)" >&2; exit 1; fi
echo "gen_key_outputs: ok"
