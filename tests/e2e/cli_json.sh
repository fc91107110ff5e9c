#!/usr/bin/env bash
# --format json keeps its promise for every subcommand: stdout is exactly
# one JSON object (a real parser reads all of it), with ok, subcommand and
# exit_code as the exit status says, and error.message / error.hint on
# every failure, usage errors included. Bytes bound for stdout are carried
# in the object and decode to what the file would have held.
# Usage: cli_json.sh BIN_DIR
set -u
BIN=${1:?usage: cli_json.sh BIN_DIR}
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
PY=/usr/bin/python3
[[ -x $PY ]] || PY=$(command -v python3) || { echo "cli_json: needs python3" >&2; exit 1; }
STATE=$T/state
V=("$BIN/vexirctl" --state-dir "$STATE")
CA=("$BIN/vexir-testca")
fails=0
fail() { echo "FAIL: $*" >&2; fails=$((fails + 1)); }

# The whole of stdout must be one object; the envelope must agree with the
# exit status. KIND "usage" also wants error.kind == "usage". EXPR (Python,
# over d) checks the subcommand's own fields.
check_json() { # check_json WHAT RC SUB KIND EXPR
    "$PY" - "$T/out" "$2" "$3" "$4" "$5" <<'EOF' || fail "$1: $(head -c 600 "$T/out")"
import base64, hashlib, json, sys
path, rc, sub, kind, expr = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
text = open(path, encoding="utf-8").read()
d = json.loads(text)  # refuses anything before or after the one document
problems = []
if not isinstance(d, dict): problems.append("not an object")
else:
    if d.get("ok") is not (rc == 0): problems.append("ok is %r" % d.get("ok"))
    if d.get("exit_code") != rc: problems.append("exit_code is %r" % d.get("exit_code"))
    if d.get("subcommand") != (None if sub == "-" else sub): problems.append("subcommand is %r" % d.get("subcommand"))
    if rc != 0:
        e = d.get("error")
        if not isinstance(e, dict) or not isinstance(e.get("message"), str) or not e["message"]:
            problems.append("no error.message")
        elif "hint" not in e or not (e["hint"] is None or isinstance(e["hint"], str)):
            problems.append("no error.hint")
        elif kind == "usage" and e.get("kind") != "usage":
            problems.append("not a usage error")
    if expr and not problems and not eval(expr):
        problems.append("fails " + expr)
if problems:
    print("; ".join(problems), file=sys.stderr)
    sys.exit(1)
EOF
}

# One case: WANT_RC SUB KIND EXPR -- vexirctl arguments. SUB "-" is none.
case_() {
    local want=$1 sub=$2 kind=$3 expr=$4
    shift 5
    "$BIN/vexirctl" --state-dir "$STATE" "$@" >"$T/out" 2>"$T/err"
    local rc=$?
    local what="$* (want $want)"
    if [[ $rc -ne $want ]]; then
        fail "$what: exit $rc; stderr: $(head -3 "$T/err")"
        return
    fi
    check_json "$what" "$rc" "$sub" "$kind" "$expr"
}

mkdir -p "$T/c" "$T/bad" "$T/z"
# --- material: a provisioned VEXIR set, a ZEM set, a register and its log ------
"${V[@]}" gen-key --pub-out "$T/pub.der" --keyset-out "$T/ks" 2>/dev/null || fail "gen-key"
cp "$T/ks" "$T/ks.bare"
"${CA[@]}" issue --pub "$T/pub.der" --out-dir "$T/c" --not-after 20300101000000Z >/dev/null 2>&1 || fail "issue"
"${CA[@]}" issue --pub "$T/pub.der" --out-dir "$T/bad" --wrong-signer sd >/dev/null 2>&1 || fail "issue bad"
"${V[@]}" store-certs --keyset "$T/ks" --certs-dir "$T/c" 2>/dev/null || fail "store-certs"
"${CA[@]}" zem --out-dir "$T/z" >/dev/null 2>&1 || fail "testca zem"
"${V[@]}" tee wrap --tid 00000000000000000000000000000046 --in "$T/z/zem.blob" --out "$T/zks" 2>/dev/null ||
    fail "tee wrap"
"${V[@]}" pcr extend --pcr "$T/pcr" --fresh --text abc --event-log "$T/ev" --desc one >/dev/null 2>&1 || fail "extend"
cp "$T/ev" "$T/ev.forged"
echo '{"data_sha1":"0000000000000000000000000000000000000000","description":"forged"}' >>"$T/ev.forged"
head -c 200 "$T/c/sd.der" >"$T/trunc.der"
printf 'data to sign\n' >"$T/data"
touch "$T/not-a-dir"
J=(--format json)
SHA='hashlib.sha256(base64.b64decode(d["stdout"]["data"])).hexdigest()'

# --- every subcommand: success, failure, usage error ---------------------------------
case_ 0 raw "" 'd["status"]==0 and d["stdout"]["encoding"]=="base64" and len(base64.b64decode(d["stdout"]["data"]))==d["answer_bytes"]==20' \
    -- "${J[@]}" raw CMD_READ_PCR --in /dev/null
case_ 1 raw "" 'd["status"]==-2 and "stdout" not in d' -- "${J[@]}" raw CMD_GET_SD_CERT --in "$T/ks.bare"
case_ 2 raw usage "" -- "${J[@]}" raw
case_ 0 "tee wrap" "" 'len(base64.b64decode(d["stdout"]["data"]))==d["wrapped_bytes"]' \
    -- "${J[@]}" tee wrap --tid 46 --in "$T/data" --out -
case_ 2 "tee wrap" "" '"tee.missing" in d["error"]["message"]' \
    -- "${J[@]}" tee wrap --tid 46 --in "$T/tee.missing" --out "$T/w"
case_ 2 "tee wrap" usage "" -- "${J[@]}" tee wrap --in "$T/data" --out "$T/w"
case_ 0 "tee integrity-flag" "" 'd["integrity_flag"]==0' -- "${J[@]}" tee integrity-flag
STATE=$T/not-a-dir case_ 1 "tee integrity-flag" "" "" -- "${J[@]}" tee integrity-flag
case_ 2 "tee integrity-flag" usage "" -- "${J[@]}" tee integrity-flag --set many
case_ 0 gen-key "" "d['created'] and d['public_key']['sha256']==$SHA" \
    -- "${J[@]}" gen-key --pub-out - --keyset-out "$T/ks2"
case_ 1 gen-key "" 'd["error"]["status"]==-2' -- "${J[@]}" gen-key --bits 3072 --pub-out "$T/p3" --keyset-out "$T/k3"
case_ 2 gen-key "" '"already exists" in d["error"]["message"]' -- "${J[@]}" gen-key --pub-out "$T/p4" --keyset-out "$T/ks"
case_ 2 gen-key usage "" -- "${J[@]}" gen-key --pub-out "$T/p5"
case_ 0 store-certs "" 'd["keyset"]["state"]=="provisioned"' \
    -- "${J[@]}" store-certs --keyset "$T/ks.bare" --certs-dir "$T/c" --out "$T/ks3"
case_ 1 store-certs "" 'd["error"]["status"]==-3' -- "${J[@]}" store-certs --keyset "$T/ks.bare" --certs-dir "$T/bad" --out "$T/ks4"
case_ 2 store-certs usage "" -- "${J[@]}" store-certs --certs-dir "$T/c"
case_ 0 get-cert "" '"BEGIN CERTIFICATE" in d["pem"]' -- "${J[@]}" get-cert sd --keyset "$T/ks"
# stdout by its name: carried too, and what it carries is the certificate.
case_ 0 get-cert "" "$SHA==d['sha256'].replace(':','').lower()" \
    -- "${J[@]}" get-cert sd --keyset "$T/ks" --out /dev/stdout
case_ 1 get-cert "" 'd["error"]["status"]==-15' -- "${J[@]}" get-cert sd --keyset "$T/ks.bare"
case_ 2 get-cert usage "" -- "${J[@]}" get-cert xx --keyset "$T/ks"
case_ 0 verify "" 'd["valid"]' -- "${J[@]}" verify vexir --keyset "$T/ks" --time 2029-01-01
case_ 3 verify "" 'd["error"]["reason"]=="expired"' -- "${J[@]}" verify vexir --keyset "$T/ks" --time 2031-01-01
case_ 2 verify usage "" -- "${J[@]}" verify --keyset "$T/ks"
case_ 0 sign "" 'len(bytes.fromhex(d["signature"]))==256' -- "${J[@]}" sign --key sd --keyset "$T/ks" --in "$T/data"
case_ 1 sign "" "" -- "${J[@]}" sign --key vx --keyset "$T/ks" --in "$T/data"
case_ 2 sign usage "" -- "${J[@]}" sign --key xx --keyset "$T/ks"
case_ 0 "pcr read" "" 'len(d["pcr"])==40' -- "${J[@]}" pcr read --pcr "$T/pcr"
case_ 2 "pcr read" "" "" -- "${J[@]}" pcr read --pcr "$T/pcr.missing"
case_ 2 "pcr read" usage "" -- "${J[@]}" pcr read --bogus
case_ 0 "pcr extend" "" 'len(d["pcr"])==40' -- "${J[@]}" pcr extend --pcr "$T/pcr2" --fresh --text abc
case_ 2 "pcr extend" "" "" -- "${J[@]}" pcr extend --pcr "$T/pcr.missing" --text abc
case_ 2 "pcr extend" usage "" -- "${J[@]}" pcr extend --pcr "$T/pcr" --text abc --bogus
case_ 0 "pcr verify-log" "" 'd["state"]=="match"' -- "${J[@]}" pcr verify-log --pcr "$T/pcr" --event-log "$T/ev"
case_ 3 "pcr verify-log" "" 'd["state"]=="mismatch" and "first" in d["error"]["message"] and d["error"]["hint"]' -- "${J[@]}" pcr verify-log --pcr "$T/pcr" --event-log "$T/ev.forged"
case_ 2 "pcr verify-log" usage "" -- "${J[@]}" pcr verify-log --event-log "$T/ev"
case_ 0 oem-flag "" 'd["integrity_flag"]==0 and d["intact"]' -- "${J[@]}" oem-flag
case_ 2 oem-flag usage "" -- "${J[@]}" oem-flag extra
case_ 0 info "" 'd["uuid"]=="00000000-0000-0000-0000-000000000046"' -- "${J[@]}" info
STATE=$T/not-a-dir case_ 1 info "" "" -- "${J[@]}" info
case_ 2 info usage "" -- "${J[@]}" info --bogus
case_ 0 "x509 dump" "" 'd["version"]==3' -- "${J[@]}" x509 dump "$T/c/sd.der"
case_ 1 "x509 dump" "" 'd["parser_error"] in d["error"]["message"] and "openssl x509" in d["error"]["hint"]' -- "${J[@]}" x509 dump "$T/trunc.der"
case_ 2 "x509 dump" usage "" -- "${J[@]}" x509 dump
"${V[@]}" tee integrity-flag --set 3 >/dev/null 2>&1
case_ 1 oem-flag "" 'd["integrity_flag"]==3 and not d["intact"]' -- "${J[@]}" oem-flag
"${V[@]}" tee integrity-flag --set 0 >/dev/null 2>&1

# --- the command line itself ---------------------------------------------------------
case_ 2 - usage "" -- "${J[@]}"
case_ 2 - usage '"no-such-command" in d["error"]["message"]' -- "${J[@]}" no-such-command
case_ 2 tee usage "" -- "${J[@]}" tee
case_ 2 tee usage '"unwrap" in d["error"]["message"]' -- "${J[@]}" tee unwrap
case_ 2 info usage "" -- "${J[@]}" --log-level chatty info
case_ 0 info "" 'd["ta_version"]' -- info --format json
case_ 2 get-cert usage "" -- get-cert sd --format json
case_ 0 - "" '"--format" in d["help"]' -- "${J[@]}" --help
case_ 0 gen-key "" '"--if-missing" in d["help"]' -- "${J[@]}" gen-key --help
case_ 0 - "" 'd["version"]' -- "${J[@]}" --version

# --- text other options would write to stdout by name ---------------------------------
# The console (--log) and the event log are text: where they name stdout
# (by /dev/stdout, /proc/self/fd/1, or the file stdout goes to, $T/out
# here) the run is a usage error in the envelope, and nothing is extended.
cp "$T/pcr" "$T/pcr.before"
for to in /dev/stdout /proc/self/fd/1 "$T/out"; do
    case_ 2 oem-flag usage '"--log" in d["error"]["message"] and "integrity_flag" not in d' \
        -- "${J[@]}" --log "$to" oem-flag
    case_ 2 "pcr extend" usage '"--event-log" in d["error"]["message"] and "pcr" not in d' \
        -- "${J[@]}" pcr extend --pcr "$T/pcr" --text more --event-log "$to" --desc more
    cmp -s "$T/pcr" "$T/pcr.before" || fail "a refused --event-log $to changed the register"
done
# Text mode keeps the console where it is asked to go.
"${V[@]}" --log /dev/stdout oem-flag >"$T/out" 2>/dev/null || fail "text mode --log /dev/stdout"
grep -q 'VEXIR trustlet' "$T/out" || fail "text mode --log /dev/stdout: no console on stdout"

# Without --format json nothing of this applies: the answer is the bytes.
"${V[@]}" raw CMD_READ_PCR --in /dev/null 2>/dev/null | cmp -s - <(head -c 20 /dev/zero) || fail "raw text mode answer"

if [[ $fails -ne 0 ]]; then echo "cli_json: $fails failure(s)" >&2; exit 1; fi
echo "cli_json: ok"
