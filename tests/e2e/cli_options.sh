#!/usr/bin/env bash
# vexirctl's options as scripts use them: the TID in both spellings, der/pem
# in any case and under the old option name, gen-key --if-missing, --quiet,
# --log-level, and the modes new outputs get under the caller's umask.
# Usage: cli_options.sh BIN_DIR
set -u
BIN=${1:?usage: cli_options.sh BIN_DIR}
source "$(dirname "$0")/expect_lib.bash"
V=("$BIN/vexirctl" --state-dir "$T/state")
run() { expect_rc "$@"; }
mode() { stat -c %a "$1"; }
PY=/usr/bin/python3
[[ -x $PY ]] || PY=$(command -v python3) || { echo "cli_options: needs python3" >&2; exit 1; }
# jget FILE EXPR: EXPR (Python, over d) of the JSON object in FILE, as JSON.
jget() { "$PY" -c 'import json,sys; d=json.load(open(sys.argv[1])); print(json.dumps(eval(sys.argv[2]), separators=(",", ":")))' "$@"; }

# --- --tid: hex or the UUID as info prints it ----------------------------------
"${V[@]}" tee integrity-flag --set 0 >/dev/null 2>&1 || fail "making a device"
"${V[@]}" --format json info >"$T/info.json" 2>/dev/null
uuid=$(jget "$T/info.json" 'd["uuid"]' | tr -d '"')
[[ $uuid == 00000000-0000-0000-0000-000000000046 ]] || fail "info prints UUID $uuid"
for tid in "$uuid" "${uuid^^}" 00000000000000000000000000000046 "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 46"; do
    rm -f "$T/k" "$T/p"
    run 0 "gen-key --tid '$tid'" -- "${V[@]}" gen-key --tid "$tid" --pub-out "$T/p" --keyset-out "$T/k"
done
# A TID other than the TA's, however spelled, is still refused.
for tid in 00000000-0000-0000-0000-000000000047 0000000-00000-0000-0000-000000000046 00000000-0000-0000-0000-00000000004g \
    12345678-1234-1234-1234-1234567890ab-00; do
    run 2 "gen-key --tid '$tid'" -- "${V[@]}" gen-key --tid "$tid" --pub-out "$T/px" --keyset-out "$T/kx"
    [[ ! -e $T/kx ]] || fail "--tid '$tid' wrote a key set"
done
# The dashed form names the same 16 bytes: a set wrapped for it opens.
printf 'plain' >"$T/plain"
run 0 "tee wrap --tid UUID" -- "${V[@]}" tee wrap --tid "$uuid" --in "$T/plain" --out "$T/w1"
run 0 "tee wrap --tid hex" -- "${V[@]}" tee wrap --tid 00000000000000000000000000000046 --in "$T/plain" --out "$T/w2"
[[ $(stat -c %s "$T/w1") == $(stat -c %s "$T/w2") ]] || fail "the two TID spellings wrap differently"

# --- der/pem: any case, --outform everywhere, --pub-format still read -----------
rm -f "$T/k" "$T/p"
for form in pem PEM Pem der DER; do
    for opt in --outform --pub-format; do
        rm -f "$T/p.$form" "$T/k.$form"
        run 0 "gen-key $opt $form" -- "${V[@]}" gen-key "$opt" "$form" --pub-out "$T/p.$form" --keyset-out "$T/k.$form"
        want=${form,,}
        openssl pkey -pubin -inform "$want" -in "$T/p.$form" -noout 2>/dev/null ||
            fail "gen-key $opt $form did not write $want"
    done
done
run 2 "gen-key with both names" -- "${V[@]}" gen-key --outform pem --pub-format der --pub-out "$T/pb" --keyset-out "$T/kb"
run 2 "gen-key --outform xml" -- "${V[@]}" gen-key --outform xml --pub-out "$T/pb" --keyset-out "$T/kb"
"${V[@]}" gen-key --help >"$T/help" 2>&1
grep -q -- --outform "$T/help" || fail "gen-key help lacks --outform"
! grep -q -- --pub-format "$T/help" || fail "gen-key help shows the old --pub-format"

# --- gen-key --if-missing ----------------------------------------------------------
cp "$T/k.pem" "$T/k.before"
run 0 "--if-missing on an existing set" -- "${V[@]}" gen-key --if-missing --pub-out "$T/p.new" --keyset-out "$T/k.pem"
cmp -s "$T/k.pem" "$T/k.before" || fail "--if-missing changed the key set"
[[ ! -e $T/p.new ]] || fail "--if-missing wrote a public key beside an existing set"
grep -q "already exists" "$T/err" || fail "--if-missing says nothing: $(cat "$T/err")"
run 0 "--if-missing json" -- "${V[@]}" --format json gen-key --if-missing --pub-out "$T/p.new" --keyset-out "$T/k.pem"
[[ $(jget "$T/out" '[d["ok"], d["created"]]') == '[true,false]' ]] || fail "--if-missing json: $(cat "$T/out")"
run 0 "--if-missing -q" -- "${V[@]}" -q gen-key --if-missing --pub-out "$T/p.new" --keyset-out "$T/k.pem"
[[ ! -s $T/err ]] || fail "-q --if-missing printed: $(cat "$T/err")"
run 0 "--if-missing with no set" -- "${V[@]}" --format json gen-key --if-missing --pub-out "$T/p.if" --keyset-out "$T/k.if"
[[ $(jget "$T/out" '[d["ok"], d["created"]]') == '[true,true]' && -s $T/k.if && -s $T/p.if ]] ||
    fail "--if-missing did not create: $(cat "$T/out")"
run 2 "--if-missing --force" -- "${V[@]}" gen-key --if-missing --force --pub-out "$T/p.new" --keyset-out "$T/k.pem"
mkdir "$T/dir.keyset"
run 2 "--if-missing on a directory" -- "${V[@]}" gen-key --if-missing --pub-out "$T/p.new" --keyset-out "$T/dir.keyset"

# --- -q: success messages only ---------------------------------------------------
run 0 "-q gen-key" -- "${V[@]}" -q gen-key --pub-out "$T/pq" --keyset-out "$T/kq"
[[ ! -s $T/err ]] || fail "-q gen-key printed: $(cat "$T/err")"
run 0 "--quiet after the subcommand" -- "${V[@]}" tee wrap --quiet --tid 46 --in "$T/plain" --out -
[[ -s $T/out && ! -s $T/err ]] || fail "--quiet dropped data or kept a message"
run 0 "-q pcr read" -- "${V[@]}" -q pcr read
[[ $(cat "$T/out") == 0000000000000000000000000000000000000000 ]] || fail "-q dropped data: $(cat "$T/out")"
run 2 "-q failure" -- "${V[@]}" -q gen-key --pub-out "$T/pq2" --keyset-out "$T/kq"
grep -q "already exists" "$T/err" || fail "-q silenced an error"

# --- --log-level ---------------------------------------------------------------
# Each level keeps exactly the console lines of its marks and above: the
# unfiltered console is the oracle.
"${V[@]}" --log "$T/all.log" gen-key --pub-out "$T/pl" --keyset-out "$T/kl" 2>/dev/null || fail "gen-key --log"
grep -q '^\[D\]' "$T/all.log" && grep -q '^\[E\]' "$T/all.log" || fail "console lacks [D] or [E] lines"
for lv in debug info error none ERROR; do
    rm -f "$T/pl" "$T/kl"
    "${V[@]}" --log "$T/$lv.log" --log-level "$lv" gen-key --pub-out "$T/pl" --keyset-out "$T/kl" 2>/dev/null ||
        fail "gen-key --log-level $lv"
    case ${lv,,} in
    debug) keep='.' ;;
    info) keep='^\[[IWE]\]' ;;
    error) keep='^\[E\]' ;;
    none) keep='^$NEVER' ;;
    esac
    # Lines repeat (hundreds of "Random bytes generated"); their order and
    # count must survive the filter, nothing else may.
    diff <(grep -E "$keep" "$T/all.log" | grep -v 'Random bytes' | sed -E 's/0x[0-9a-f]+//g; s/[0-9]+//g') \
        <(cat "$T/$lv.log" 2>/dev/null | grep -v 'Random bytes' | sed -E 's/0x[0-9a-f]+//g; s/[0-9]+//g') >/dev/null ||
        fail "--log-level $lv passes the wrong lines"
    # (how many, the key search decides)
    n=$(grep -c 'Random bytes' "$T/$lv.log" 2>/dev/null)
    if [[ ${lv,,} == debug ]]; then [[ $n -gt 0 ]]; else [[ $n -eq 0 ]]; fi || fail "--log-level $lv: $n debug lines"
done
run 0 "--log-level error to stderr" -- "${V[@]}" --log - --log-level error info
! grep -q '^\[[DI]\]' "$T/err" || fail "--log - --log-level error passed [D]/[I] lines"
grep -q 'TA version: *1\.' "$T/out" || fail "info lost the TA version under --log-level error"

# --- modes of new outputs ---------------------------------------------------------
for um in 027 022 000 077; do
    d=$T/mode$um
    mkdir -p "$d"
    (
        umask $um
        "${V[@]}" gen-key --pub-out "$d/pub" --keyset-out "$d/ks" 2>/dev/null
        "${V[@]}" pcr extend --pcr "$d/pcr" --fresh --text x --event-log "$d/ev" --desc x >/dev/null 2>&1
        "${V[@]}" tee wrap --tid 46 --in "$T/plain" --out "$d/wrapped" 2>/dev/null
    )
    public=$(printf '%o' $((0666 & ~8#$um)))
    [[ $(mode "$d/pub") == "$public" ]] || fail "umask $um: public key mode $(mode "$d/pub"), want $public"
    [[ $(mode "$d/ev") == "$public" ]] || fail "umask $um: event log mode $(mode "$d/ev"), want $public"
    for secret in ks pcr wrapped; do
        [[ $(mode "$d/$secret") == 600 ]] || fail "umask $um: $secret mode $(mode "$d/$secret" 2>&1), want 600"
    done
done
# Certificates and signatures, from a provisioned set.
"${V[@]}" gen-key --pub-out "$T/pc" --keyset-out "$T/kc" 2>/dev/null
mkdir -p "$T/c"
"$BIN/vexir-testca" issue --pub "$T/pc" --out-dir "$T/c" >/dev/null 2>&1 || fail "testca issue"
"${V[@]}" store-certs --keyset "$T/kc" --certs-dir "$T/c" 2>/dev/null || fail "store-certs"
for um in 027 000; do
    rm -f "$T/cert$um" "$T/sig$um"
    (
        umask $um
        "${V[@]}" get-cert sd --keyset "$T/kc" --out "$T/cert$um" 2>/dev/null
        "${V[@]}" sign --key sd --keyset "$T/kc" --in "$T/plain" --out "$T/sig$um" 2>/dev/null
    )
    public=$(printf '%o' $((0666 & ~8#$um)))
    [[ $(mode "$T/cert$um") == "$public" ]] || fail "umask $um: certificate mode $(mode "$T/cert$um"), want $public"
    [[ $(mode "$T/sig$um") == "$public" ]] || fail "umask $um: signature mode $(mode "$T/sig$um"), want $public"
done
# A file replaced keeps the mode it had, public or secret.
chmod 0604 "$T/cert000"
chmod 0640 "$T/kc"
(umask 077; "${V[@]}" get-cert sd --keyset "$T/kc" --out "$T/cert000" 2>/dev/null)
(umask 000; "${V[@]}" store-certs --keyset "$T/kc" --certs-dir "$T/c" 2>/dev/null)
[[ $(mode "$T/cert000") == 604 ]] || fail "replaced certificate mode $(mode "$T/cert000"), want 604"
[[ $(mode "$T/kc") == 640 ]] || fail "replaced key set mode $(mode "$T/kc"), want 640"

# --- global options in every spelling and place -------------------------------------
# vexirctl builds only the subcommand the words before the options name;
# each spelling must reach the same command, and anything it cannot place
# must still be read (or refused) as a whole command line.
"${V[@]}" pcr extend --pcr "$T/g.pcr" --fresh --text g >/dev/null 2>&1 || fail "making a register"
want=$("${V[@]}" pcr read --pcr "$T/g.pcr" 2>/dev/null)
S=$T/state
for args in "--state-dir $S pcr read" "--state-dir=$S pcr read" "-q --state-dir $S pcr read" \
    "--state-dir $S --log none --log-level info pcr read" "--log=none --state-dir=$S --quiet pcr read" \
    "pcr read --state-dir $S" "pcr --state-dir $S read" "--format text --state-dir $S pcr read"; do
    # shellcheck disable=SC2086  # word splitting is the point
    run 0 "vexirctl $args" -- "$BIN/vexirctl" $args --pcr "$T/g.pcr"
    [[ $(cat "$T/out") == "$want" ]] || fail "vexirctl $args printed $(cat "$T/out"), want $want"
done
for args in "--bogus pcr read" "--state-dir $S pcr reed" "--state-dir $S pcr" "--state-dir $S --log-level loud pcr read"; do
    # shellcheck disable=SC2086
    run 2 "vexirctl $args" -- "$BIN/vexirctl" $args --pcr "$T/g.pcr"
done

# --- help texts (the man page is made from them) ------------------------------------
# Option, subcommand, what its help must say, what it must not.
while IFS='|' read -r opt sub want wrong; do
    read -r -a words <<<"$sub"
    "$BIN/vexirctl" "${words[@]}" --help >"$T/out" 2>&1 || fail "$sub --help"
    line=$(grep -F -- "$opt " "$T/out")
    [[ $line == *"$want"* ]] || fail "$sub --help: $opt says '$line', lacks '$want'"
    [[ -z $wrong || $line != *"$wrong"* ]] || fail "$sub --help: $opt still says '$wrong'"
done <<'EOF'
--state-dir||else ~/.local/state/vexir|
--tid|sign|does not use|the result is bound
--tid|gen-key|TID the result is bound to|
--tid|store-certs|TID the result is bound to|
--time|verify vexir|fractions of a second are dropped|
EOF

if [[ $fails -ne 0 ]]; then echo "cli_options: $fails failure(s)" >&2; exit 1; fi
echo "cli_options: ok"
