#!/usr/bin/env bash
# The typed vexirctl subcommands end to end on a fresh device, with the
# test PKI and OpenSSL as oracles: outputs, exit codes, error lines, JSON.
# Usage: cli_typed.sh BIN_DIR
set -u
BIN=${1:?usage: cli_typed.sh BIN_DIR}
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
V=("$BIN/vexirctl" --state-dir "$T/state")
CA=("$BIN/vexir-testca")
fails=0
fail() { echo "FAIL: $*" >&2; fails=$((fails + 1)); }
run() { # run WANT WHAT -- cmd...
    local want=$1 what=$2; shift 3
    "$@" >"$T/out" 2>"$T/err"
    local rc=$?
    [[ $rc -eq $want ]] || fail "$what: exit $rc, want $want; stderr: $(head -3 "$T/err")"
}
has_err() { grep -qF -- "$1" "$T/err" || fail "$2: stderr lacks '$1': $(head -3 "$T/err")"; }
have_python=1
command -v python3 >/dev/null || { have_python=0; echo "cli_typed: no python3, JSON checks skipped" >&2; }
json_ok() { # the stdout of the last run parses as JSON and EXPR holds
    [[ $have_python -eq 1 ]] || return 0
    python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); sys.exit(0 if eval(sys.argv[2]) else 1)' "$T/out" "$1" ||
        fail "$2: JSON check $1 failed on: $(head -c 400 "$T/out")"
}
mkdir -p "$T/c" "$T/bad" "$T/other" "$T/z" "$T/zk" "$T/zs"

# --- generation -------------------------------------------------------------
run 0 "gen-key" -- "${V[@]}" gen-key --pub-out "$T/pub.der" --keyset-out "$T/ks" --serial SN1 --model m1
openssl pkey -pubin -inform DER -in "$T/pub.der" -noout -text 2>/dev/null | grep -q '(2048 bit)' ||
    fail "public key is not RSA-2048"
cp "$T/ks" "$T/ks.generated"
run 2 "gen-key over an existing key set" -- "${V[@]}" gen-key --pub-out "$T/pub2.der" --keyset-out "$T/ks"
has_err "already exists" "overwrite refusal"
cmp -s "$T/ks" "$T/ks.generated" || fail "refused gen-key changed the key set"
run 0 "gen-key --force json pem" -- "${V[@]}" --format json gen-key --pub-out "$T/pub2.pem" --pub-format pem \
    --keyset-out "$T/ks2" --force
json_ok 'd["ok"] and d["public_key"]["modulus_bits"]==2048 and d["public_key"]["exponent"]==65537' "gen-key json"
grep -q 'BEGIN PUBLIC KEY' "$T/pub2.pem" || fail "--pub-format pem"
run 1 "gen-key 3072" -- "${V[@]}" gen-key --bits 3072 --pub-out "$T/p3" --keyset-out "$T/k3"
has_err "0xFFFFFFFE (-2)" "3072 refused"
[[ ! -e "$T/k3" ]] || fail "a refused gen-key wrote a key set"

# --- a key set without certificates -------------------------------------------
run 1 "get-cert before store-certs" -- "${V[@]}" get-cert sd --keyset "$T/ks" --out "$T/x.der"
has_err "vexirctl get-cert: CMD_GET_SD_CERT: status 0xFFFFFFF1 (-15) VEXIR_ERR_MISSING_FIELD" "-15 line"
has_err "hint: key set has no certificates yet: run store-certs first" "-15 hint"
run 1 "get-cert json failure" -- "${V[@]}" --format json get-cert sd --keyset "$T/ks"
json_ok 'not d["ok"] and d["error"]["status"]==-15 and d["error"]["status_hex"]=="0xFFFFFFF1" and d["exit_code"]==1' "failure json"
run 1 "verify before store-certs" -- "${V[@]}" verify vexir --keyset "$T/ks"
run 1 "sign before store-certs" -- "${V[@]}" sign --key sd --keyset "$T/ks" --in /dev/null

# --- store-certs ----------------------------------------------------------------
"${CA[@]}" issue --pub "$T/pub.der" --out-dir "$T/c" --not-after 20300101000000Z >/dev/null 2>&1 || fail "testca issue"
"${CA[@]}" issue --pub "$T/pub.der" --out-dir "$T/bad" --wrong-signer sd >/dev/null 2>&1 || fail "testca issue bad"
"${CA[@]}" issue --pub "$T/pub.der" --out-dir "$T/other" --other-key >/dev/null 2>&1 || fail "testca issue other"
run 1 "store-certs wrong signer" -- "${V[@]}" store-certs --keyset "$T/ks" --certs-dir "$T/bad"
has_err "0xFFFFFFFD (-3) VEXIR_ERR_PROCESSING" "chain failure"
run 1 "store-certs other key" -- "${V[@]}" store-certs --keyset "$T/ks" --certs-dir "$T/other"
has_err "0xFFFFFFF8 (-8) VEXIR_ERR_KEY_MISMATCH" "key mismatch"
cmp -s "$T/ks" "$T/ks.generated" || fail "a refused store-certs changed the key set"
run 2 "store-certs missing cert" -- "${V[@]}" store-certs --keyset "$T/ks" --sm0 "$T/c/sm0.der" --sm1 "$T/c/sm1.der"
openssl x509 -inform DER -in "$T/c/sm1.der" -out "$T/sm1.pem"
run 0 "store-certs in place (PEM sm1)" -- "${V[@]}" store-certs --keyset "$T/ks" --sm0 "$T/c/sm0.der" \
    --sm1 "$T/sm1.pem" --sd "$T/c/sd.der"
for c in sd sm0 sm1; do
    run 0 "get-cert $c" -- "${V[@]}" get-cert $c --keyset "$T/ks" --out "$T/back_$c.der"
    cmp -s "$T/back_$c.der" "$T/c/$c.der" || fail "get-cert $c differs from the delivered certificate"
done
"${V[@]}" get-cert sd --keyset "$T/ks" --outform pem >"$T/sd.pem" 2>/dev/null || fail "get-cert pem to stdout"
openssl x509 -in "$T/sd.pem" -outform DER | cmp -s - "$T/c/sd.der" || fail "PEM output is not the certificate"
run 0 "get-cert json" -- "${V[@]}" --format json get-cert sm0 --keyset "$T/ks"
json_ok 'd["ok"] and d["subject"].startswith("CN=VEXIR Test SM0") and "BEGIN CERTIFICATE" in d["pem"]' "get-cert json"
run 1 "vx from a VEXIR set" -- "${V[@]}" get-cert vx --keyset "$T/ks"
has_err "status 0xFFFFFFFE (-2) VEXIR_ERR_BAD_INPUT" "vx from a VEXIR set: the other family is a malformed set"
run 2 "get-cert bad which" -- "${V[@]}" get-cert xx --keyset "$T/ks"
run 2 "get-cert missing file" -- "${V[@]}" get-cert sd --keyset "$T/nope"
has_err "cannot read key set" "missing file message"

# --- verify ----------------------------------------------------------------------
run 0 "verify now" -- "${V[@]}" verify vexir --keyset "$T/ks"
grep -q '^valid at ' "$T/out" || fail "verify prints no validity line"
run 0 "verify before notAfter" -- "${V[@]}" verify vexir --keyset "$T/ks" --time 2029-12-31T23:59:59Z
run 3 "verify at notAfter" -- "${V[@]}" verify vexir --keyset "$T/ks" --time 2030-01-01T00:00:00Z
has_err "expired" "expiry reason"
# RFC 3339 with a fraction and offsets: read in UTC, the fraction dropped.
run 0 "verify a second before notAfter (toISOString form)" -- "${V[@]}" verify vexir --keyset "$T/ks" \
    --time 2029-12-31T23:59:59.999Z
run 0 "verify before notAfter (+01:00)" -- "${V[@]}" verify vexir --keyset "$T/ks" --time 2030-01-01T00:59:59+01:00
run 3 "verify at notAfter (+0100)" -- "${V[@]}" verify vexir --keyset "$T/ks" --time 2030-01-01T01:00:00.000+0100
run 3 "verify at notAfter (-05:30)" -- "${V[@]}" verify vexir --keyset "$T/ks" --time 2029-12-31T18:30:00-05:30
run 3 "verify json expired" -- "${V[@]}" --format json verify vexir --keyset "$T/ks" --time 2031-06-01
json_ok 'd["exit_code"]==3 and d["error"]["reason"]=="expired" and {e["cert"] for e in d["error"]["expired"]}=={"sm1","sd"}' "expired json"
# Past January 2038, where a 32-bit time_t would wrap to 1901 or -1.
run 3 "verify past 2038" -- "${V[@]}" verify vexir --keyset "$T/ks" --time 2040-06-01
has_err "NOT valid at 2040-06-01T00:00:00Z: sm1 expired 2030-01-01T00:00:00Z" "time past 2038"
run 2 "verify bad time" -- "${V[@]}" verify vexir --keyset "$T/ks" --time 2030-02-30
run 1 "verify zem on a VEXIR set" -- "${V[@]}" verify zem --keyset "$T/ks"
has_err "status 0xFFFFFFFE (-2) VEXIR_ERR_BAD_INPUT" "verify zem on a VEXIR set: the other family is a malformed set"

# --- sign --------------------------------------------------------------------------
printf 'data to sign\n' >"$T/data"
run 0 "sign sd" -- "${V[@]}" sign --key sd --keyset "$T/ks" --in "$T/data" --out "$T/sd.sig" --check
openssl dgst -sha1 -verify <(openssl pkey -pubin -inform DER -in "$T/pub.der") -signature "$T/sd.sig" "$T/data" \
    >/dev/null 2>&1 || fail "SD signature does not verify with openssl"
"${V[@]}" sign --key sd --keyset "$T/ks" <"$T/data" >"$T/sd2.sig" 2>/dev/null || fail "sign via stdin/stdout"
cmp -s "$T/sd.sig" "$T/sd2.sig" || fail "signing twice differs"
run 1 "sign vx with a VEXIR set" -- "${V[@]}" sign --key vx --keyset "$T/ks" --in "$T/data"
has_err "status 0xFFFFFFFE (-2) VEXIR_ERR_BAD_INPUT" "sign vx with a VEXIR set: the other family is a malformed set"

# --- ZEM ----------------------------------------------------------------------------
TID=00000000000000000000000000000046
"${CA[@]}" zem --out-dir "$T/z" >/dev/null 2>&1 || fail "testca zem"
"${CA[@]}" zem --out-dir "$T/zk" --other-key >/dev/null 2>&1 || fail "testca zem other"
"${CA[@]}" zem --out-dir "$T/zs" --wrong-signer >/dev/null 2>&1 || fail "testca zem wrong"
for d in z zk zs; do
    run 0 "tee wrap $d" -- "${V[@]}" tee wrap --tid $TID --in "$T/$d/zem.blob" --out "$T/$d.keyset"
done
for c in vx drk; do
    run 0 "get-cert $c" -- "${V[@]}" get-cert $c --keyset "$T/z.keyset" --out "$T/back_$c.der"
    cmp -s "$T/back_$c.der" "$T/z/$c.der" || fail "get-cert $c differs"
done
run 0 "verify zem" -- "${V[@]}" verify zem --keyset "$T/z.keyset"
run 3 "verify zem other key" -- "${V[@]}" verify zem --keyset "$T/zk.keyset"
has_err "(-8) VEXIR_ERR_KEY_MISMATCH" "zem key mismatch"
run 3 "verify zem wrong signer" -- "${V[@]}" verify zem --keyset "$T/zs.keyset"
has_err "(-7) VEXIR_ERR_SIGNATURE" "zem bad signature"
run 0 "sign vx" -- "${V[@]}" sign --key vx --keyset "$T/z.keyset" --in "$T/data" --out "$T/vx.sig"
openssl dgst -sha256 -verify <(openssl x509 -inform DER -in "$T/z/vx.der" -pubkey -noout) -signature "$T/vx.sig" \
    "$T/data" >/dev/null 2>&1 || fail "VX signature does not verify with openssl"
# A key set whose key is not its certificate's never yields a signature
# reported as good: the TA refuses (1) or --check catches it (3).
"${V[@]}" sign --key vx --keyset "$T/zk.keyset" --in "$T/data" --out "$T/bad.sig" --check >/dev/null 2>&1
rc=$?
[[ $rc -eq 1 || $rc -eq 3 ]] || fail "sign with a mismatched key: exit $rc"
[[ ! -e "$T/bad.sig" ]] || fail "a signature by a mismatched key was written"
run 1 "get-cert sd from a ZEM set" -- "${V[@]}" get-cert sd --keyset "$T/z.keyset"
has_err "status 0xFFFFFFFE (-2) VEXIR_ERR_BAD_INPUT" "get-cert sd from a ZEM set: the other family is a malformed set"

# --- PCR and its event log ---------------------------------------------------------
run 2 "extend a missing register" -- "${V[@]}" pcr extend --pcr "$T/pcr" --text x
run 0 "extend fresh" -- "${V[@]}" pcr extend --pcr "$T/pcr" --fresh --text abc --event-log "$T/ev" --desc one
[[ $(cat "$T/out") == ccd5bd41458de644ac34a2478b58ff819bef5acf ]] || fail "extend abc: $(cat "$T/out")"
run 2 "fresh over an existing register" -- "${V[@]}" pcr extend --pcr "$T/pcr" --fresh --text abc
run 0 "extend file" -- "${V[@]}" pcr extend --pcr "$T/pcr" --data "$T/data" --event-log "$T/ev" --desc two
second=$(cat "$T/out")
run 0 "read" -- "${V[@]}" pcr read --pcr "$T/pcr"
[[ $(cat "$T/out") == "$second" ]] || fail "read after extend"
run 0 "verify-log" -- "${V[@]}" pcr verify-log --pcr "$T/pcr" --event-log "$T/ev"
echo '{"data_sha1":"0000000000000000000000000000000000000000","description":"forged"}' >>"$T/ev"
run 3 "verify-log with a forged entry" -- "${V[@]}" pcr verify-log --pcr "$T/pcr" --event-log "$T/ev"
has_err "first 2 event(s)" "verify-log says how far the log matches"
echo 'not json' >>"$T/ev"
run 2 "verify-log unreadable log" -- "${V[@]}" pcr verify-log --pcr "$T/pcr" --event-log "$T/ev"
run 2 "extend without data" -- "${V[@]}" pcr extend --pcr "$T/pcr"

# --- info, oem-flag, x509 dump -----------------------------------------------------
run 0 "info json" -- "${V[@]}" --format json info
json_ok 'd["uuid"]=="00000000-0000-0000-0000-000000000046" and d["ta_version"]=="1.1.17" and d["root"]["test_root"] and len(d["root"]["sha256"])==64' "info"
run 0 "oem-flag" -- "${V[@]}" oem-flag
[[ $(cat "$T/out") == 0 ]] || fail "oem-flag prints $(cat "$T/out")"
"${V[@]}" tee integrity-flag --set 3 >/dev/null
run 1 "oem-flag set" -- "${V[@]}" oem-flag
run 1 "typed command refused" -- "${V[@]}" get-cert sd --keyset "$T/ks"
has_err "INTEGRITY_FLAG_SET" "flag named"
"${V[@]}" tee integrity-flag --set 0 >/dev/null
run 0 "x509 dump" -- "${V[@]}" x509 dump "$T/c/sd.der"
json_ok 'd["version"]==3 and d["public_key"]["modulus_bits"]==2048 and d["subject"]["text"].startswith("CN=VEXIR Test SD") and d["lengths"]["tbs"]>0 and d["lengths"]["signature"]==256' "x509 dump"
run 0 "x509 dump pem" -- "${V[@]}" x509 dump "$T/sd.pem"
head -c 200 "$T/c/sd.der" >"$T/trunc.der"
run 1 "x509 dump refused" -- "${V[@]}" x509 dump "$T/trunc.der"
json_ok 'not d["ok"] and d["parser_code"]<0 and d["parser_error"].startswith("X509_PARSE_ERROR")' "x509 refusal"

if [[ $fails -ne 0 ]]; then echo "cli_typed: $fails failure(s)" >&2; exit 1; fi
echo "cli_typed: ok"
