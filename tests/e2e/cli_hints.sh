#!/usr/bin/env bash
# What vexirctl tells after a refusal, and what it refuses before the TA is
# asked: hints that name the real cause (the other key-set family, a key
# set from another device, swapped SM0/SM1), chain warnings, size limits
# at their exact boundary (a separate model of the request layout as the
# oracle), verify-log's matching count, and x509 dump on names OpenSSL
# writes as BMPString and T61String (OpenSSL as the oracle).
# Usage: cli_hints.sh BIN_DIR
set -u
BIN=${1:?usage: cli_hints.sh BIN_DIR}
source "$(dirname "$0")/expect_lib.bash"
V=("$BIN/vexirctl" --state-dir "$T/state")
CA=("$BIN/vexir-testca")
command -v python3 >/dev/null || { echo "cli_hints: needs python3 (JSON and the request-size model)" >&2; exit 1; }
has_err() { grep -qF -- "$1" "$T/err" || fail "$2: stderr lacks '$1': $(head -3 "$T/err")"; }
json_ok() { # the stdout of the last run parses as JSON and EXPR holds
    python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); sys.exit(0 if eval(sys.argv[2]) else 1)' "$T/out" "$1" ||
        fail "$2: JSON check $1 failed on: $(head -c 400 "$T/out")"
}
# Largest data that fits a request, from the documented container layout:
# start byte and 16-bit length, then per element tag, 16-bit length and a
# gap so that the value starts 4-aligned; body and values at most 8188.
largest() { # largest sign|extend WRAPPED_BYTES
    python3 - "$1" "$2" <<'EOF'
import sys
kind, w = sys.argv[1], int(sys.argv[2])
def body(values):
    off = 3
    for n in values:
        off += 3
        off += (-off) % 4
        off += n
    return off - 3
def fits(d):
    if kind == "sign":
        nested = 3 + body([d])
        vals = [132, w, 16, nested]
    else:
        vals = [w, d, 16]
    return all(v <= 8188 for v in vals) and body(vals) <= 8188
d = 0
while fits(d + 1):
    d += 1
print(d)
EOF
}

mkdir -p "$T/c" "$T/z" "$T/old" "$T/sha1" "$T/late"
expect_rc 0 "gen-key" -- "${V[@]}" gen-key --pub-out "$T/pub.der" --keyset-out "$T/gen.ks"
"${CA[@]}" issue --pub "$T/pub.der" --out-dir "$T/c" >/dev/null
expect_rc 0 "store-certs" -- "${V[@]}" --format json store-certs --keyset "$T/gen.ks" --certs-dir "$T/c" --out "$T/ks"
json_ok 'd["ok"] and d["warnings"] == []' "a sound chain draws no warning"
"${CA[@]}" zem --out-dir "$T/z" >/dev/null
expect_rc 0 "tee wrap" -- "${V[@]}" tee wrap --tid 00000000000000000000000000000046 --in "$T/z/zem.blob" --out "$T/zem.ks"
expect_rc 0 "tee wrap for another TID" -- "${V[@]}" tee wrap --tid 01 --in "$T/z/zem.blob" --out "$T/foreign.ks"
expect_rc 0 "gen-key on another device" -- "$BIN/vexirctl" --state-dir "$T/state2" gen-key --pub-out "$T/pub2.der" \
    --keyset-out "$T/other.ks"
head -c 300 /dev/urandom >"$T/junk.ks"
echo "some data" >"$T/data"

# --- hints that name the cause ------------------------------------------------
# exit | the TA's status | expected hint | command after vexirctl's global options
# A set of the other family unwraps and its reader refuses it (-2); one
# that does not unwrap (another device, another TID, no object) is -3.
while IFS='|' read -r want status hint args; do
    [[ -z $want || $want == \#* ]] && continue
    eval "set -- $args"
    expect_rc "$want" "$*" -- "${V[@]}" "$@"
    has_err "status $status " "$*: the TA's status"
    has_err "hint: " "$*: a hint line"
    has_err "$hint" "$*"
done <<EOF
1|0xFFFFFFFE (-2)|zem.ks is a ZEM key set|sign --key sd --keyset $T/zem.ks --in $T/data
1|0xFFFFFFFE (-2)|sign it with --key vx|sign --key sd --keyset $T/zem.ks --in $T/data
1|0xFFFFFFFE (-2)|ks is a VEXIR key set|sign --key vx --keyset $T/ks --in $T/data
1|0xFFFFFFFE (-2)|ks is a VEXIR key set|verify zem --keyset $T/ks
1|0xFFFFFFFE (-2)|ks is a VEXIR key set|get-cert vx --keyset $T/ks
1|0xFFFFFFFE (-2)|verify it with: vexirctl verify zem|verify vexir --keyset $T/zem.ks
1|0xFFFFFFFE (-2)|zem.ks is a ZEM key set|get-cert sd --keyset $T/zem.ks
1|0xFFFFFFFE (-2)|zem.ks is a ZEM key set|store-certs --keyset $T/zem.ks --certs-dir $T/c --out $T/x.ks
1|0xFFFFFFFD (-3)|made on another device or state dir|sign --key sd --keyset $T/other.ks --in $T/data
1|0xFFFFFFFD (-3)|other.ks does not open on this device (--state-dir $T/state)|verify vexir --keyset $T/other.ks
1|0xFFFFFFFD (-3)|made on another device or state dir|store-certs --keyset $T/other.ks --certs-dir $T/c --out $T/x.ks
1|0xFFFFFFFD (-3)|is bound to TID 01000000000000000000000000000000|verify zem --keyset $T/foreign.ks
1|0xFFFFFFFD (-3)|no VXSO header|sign --key sd --keyset $T/junk.ks --in $T/data
1|0xFFFFFFFD (-3)|SM0 and SM1 look swapped|store-certs --keyset $T/gen.ks --sm0 $T/c/sm1.der --sm1 $T/c/sm0.der --sd $T/c/sd.der --out $T/x.ks
1|0xFFFFFFFD (-3)|SM1's issuer|store-certs --keyset $T/gen.ks --sm0 $T/c/sm0.der --sm1 $T/c/sm0.der --sd $T/c/sd.der --out $T/x.ks
1|0xFFFFFFFD (-3)|SD's issuer|store-certs --keyset $T/gen.ks --sm0 $T/c/sm0.der --sm1 $T/c/sm1.der --sd $T/c/sm1.der --out $T/x.ks
1|0xFFFFFFF1 (-15)|key set has no certificates yet|sign --key sd --keyset $T/gen.ks --in $T/data
EOF
[[ -e $T/x.ks ]] && fail "a refused store-certs wrote its output"

# The right set for the command still works: the hints did not come from
# a probe that broke the key set.
expect_rc 0 "sign sd with the VEXIR set" -- "${V[@]}" sign --key sd --keyset "$T/ks" --in "$T/data" --out "$T/sig" --check
expect_rc 0 "sign vx with the ZEM set" -- "${V[@]}" sign --key vx --keyset "$T/zem.ks" --in "$T/data" --out "$T/sig" --check

# --- chain warnings -----------------------------------------------------------
"${CA[@]}" issue --pub "$T/pub.der" --out-dir "$T/old" --not-before 20200101000000Z --not-after 20210101000000Z >/dev/null
expect_rc 0 "an expired chain is stored (the TA's rules stand)" -- \
    "${V[@]}" store-certs --keyset "$T/gen.ks" --certs-dir "$T/old" --out "$T/old.ks"
for who in SM0 SM1 SD; do
    has_err "warning: $who certificate ($T/old/${who,,}.der) expired 2021-01-01T00:00:00Z (valid 2020-01-01T00:00:00Z to 2021-01-01T00:00:00Z)" \
        "expired $who named with its dates"
done
expect_rc 3 "verify of the expired set" -- "${V[@]}" verify vexir --keyset "$T/old.ks"
has_err "sd expired 2021-01-01T00:00:00Z (valid 2020-01-01T00:00:00Z to 2021-01-01T00:00:00Z)" "verify names the dates"

"${CA[@]}" issue --pub "$T/pub.der" --out-dir "$T/late" --not-before 20400101000000Z --not-after 20410101000000Z >/dev/null
expect_rc 0 "a chain not yet valid" -- "${V[@]}" --format json store-certs --keyset "$T/gen.ks" --certs-dir "$T/late" \
    --out "$T/late.ks"
json_ok 'len(d["warnings"]) == 3 and all("is not valid before 2040-01-01T00:00:00Z" in w for w in d["warnings"])' \
    "JSON warnings: not yet valid"
has_err "warning: SD certificate" "warnings on stderr in JSON mode too"

"${CA[@]}" issue --pub "$T/pub.der" --out-dir "$T/sha1" --hash sha1 >/dev/null
"${V[@]}" --format json store-certs --keyset "$T/gen.ks" --certs-dir "$T/sha1" --out "$T/sha1.ks" >"$T/out" 2>"$T/err"
json_ok 'sum("signed with SHA-1" in w for w in (d.get("warnings") or d["error"].get("warnings"))) == 3' "SHA-1 warnings"

# SD where SM1 belongs: refused by the TA, warned about beforehand.
expect_rc 1 "SD as SM1" -- "${V[@]}" --format json store-certs --keyset "$T/gen.ks" --sm0 "$T/c/sm0.der" \
    --sm1 "$T/c/sd.der" --sd "$T/c/sd.der" --out "$T/x.ks"
has_err "warning: SM1 certificate ($T/c/sd.der) lacks basicConstraints CA:TRUE" "CA:FALSE intermediate"
json_ok 'not d["ok"] and any("CA:TRUE" in w for w in d["error"]["warnings"])' "warnings in the failure's JSON"

# --- size limits at the boundary ----------------------------------------------
ks_bytes=$(stat -c %s "$T/ks")
most=$(largest sign "$ks_bytes")
head -c "$most" /dev/urandom >"$T/big"
expect_rc 0 "sign of the largest data that fits ($most bytes)" -- \
    "${V[@]}" sign --key sd --keyset "$T/ks" --in "$T/big" --out "$T/sig"
openssl dgst -sha1 -verify <(openssl x509 -inform DER -in "$T/c/sd.der" -noout -pubkey) -signature "$T/sig" "$T/big" \
    >/dev/null || fail "the largest signature does not verify with OpenSSL"
head -c $((most + 1)) /dev/urandom >"$T/big"
expect_rc 2 "sign of one byte more" -- "${V[@]}" sign --key sd --keyset "$T/ks" --in "$T/big" --out "$T/sig2"
has_err "data of $((most + 1)) bytes does not fit: with the $ks_bytes-byte key set $T/ks at most $most bytes of data fit the TA's 8191-byte request" \
    "sign names the largest size"
[[ -e $T/sig2 ]] && fail "a refused sign wrote a signature"

most=$(largest extend 0)
head -c "$most" /dev/urandom >"$T/ev"
expect_rc 0 "extend of a fresh register with the largest event ($most bytes)" -- \
    "${V[@]}" pcr extend --pcr "$T/pcr" --fresh --data "$T/ev"
pcr_bytes=$(stat -c %s "$T/pcr")
most=$(largest extend "$pcr_bytes")
head -c "$most" /dev/urandom >"$T/ev"
cp "$T/pcr" "$T/pcr.before"
expect_rc 0 "extend of a register with the largest event ($most bytes)" -- "${V[@]}" pcr extend --pcr "$T/pcr" --data "$T/ev"
cp "$T/pcr" "$T/pcr.before"
head -c $((most + 1)) /dev/urandom >"$T/ev"
expect_rc 2 "extend with one byte more" -- "${V[@]}" pcr extend --pcr "$T/pcr" --data "$T/ev"
has_err "extension data of $((most + 1)) bytes does not fit: with a $pcr_bytes-byte register at most $most bytes fit" \
    "extend names the largest size"
cmp -s "$T/pcr" "$T/pcr.before" || fail "a refused extend changed the register"

# store-certs: an SD "certificate" of the size the message allows reaches
# the TA (which refuses it as a certificate, exit 1); one byte more is
# refused here (exit 2).
head -c 8000 /dev/zero >"$T/sd.big"
expect_rc 2 "store-certs with certificates too large" -- "${V[@]}" store-certs --keyset "$T/gen.ks" \
    --sm0 "$T/c/sm0.der" --sm1 "$T/c/sm1.der" --sd "$T/sd.big" --out "$T/x.ks"
has_err "fit the TA's 8191-byte request" "store-certs states the limit"
sd_most=$(sed -n 's/.*an SD certificate of up to \([0-9]*\) bytes.*/\1/p' "$T/err")
if [[ -z $sd_most ]]; then
    fail "store-certs does not name the largest SD certificate"
else
    head -c "$sd_most" /dev/zero >"$T/sd.big"
    expect_rc 1 "an SD of the largest size goes to the TA" -- "${V[@]}" store-certs --keyset "$T/gen.ks" \
        --sm0 "$T/c/sm0.der" --sm1 "$T/c/sm1.der" --sd "$T/sd.big" --out "$T/x.ks"
    head -c $((sd_most + 1)) /dev/zero >"$T/sd.big"
    expect_rc 2 "one byte more is refused before the TA" -- "${V[@]}" store-certs --keyset "$T/gen.ks" \
        --sm0 "$T/c/sm0.der" --sm1 "$T/c/sm1.der" --sd "$T/sd.big" --out "$T/x.ks"
fi

# --- verify-log always says how many leading events match --------------------
for e in one two three; do
    "${V[@]}" pcr extend --pcr "$T/a.pcr" $([[ $e == one ]] && echo --fresh) --text "$e" --event-log "$T/a.log" \
        --desc "$e" >/dev/null 2>&1 || fail "extend $e"
done
"${V[@]}" pcr extend --pcr "$T/b.pcr" --fresh --text "unrelated" >/dev/null 2>&1 || fail "extend b"
expect_rc 3 "verify-log of another register" -- "${V[@]}" --format json pcr verify-log --pcr "$T/b.pcr" --event-log "$T/a.log"
has_err "the register matches the log's first 0 event(s) of 3" "no event matches"
has_err "hint: the register is no value the log passes through" "other register named"
json_ok 'd["state"] == "mismatch" and d["matches_first_events"] == 0' "JSON count 0"

# --- x509 dump: string types, escaping, RSA numbers -------------------------
printf '[req]\nstring_mask=%s\ndistinguished_name=dn\nprompt=no\n[dn]\n' default >"$T/cfg"
openssl req -x509 -new -newkey rsa:2048 -pkeyopt rsa_keygen_pubexp:3 -nodes -keyout "$T/k.pem" -out "$T/bmp.der" \
    -outform DER -days 30 -utf8 -subj "/CN=Жук/O=Müller/C=DE" -config "$T/cfg" 2>/dev/null || fail "openssl req (BMP)"
expect_rc 0 "x509 dump of BMPString and T61String names" -- "${V[@]}" x509 dump "$T/bmp.der"
json_ok '[(a["type"], a["string_type"], a["value"]) for a in d["subject"]["attributes"]] == [("CN", "BMPString", "Жук"), ("O", "T61String", "M\\xFCller"), ("C", "PrintableString", "DE")]' \
    "string types named, BMPString decoded, Latin-1 byte escaped"
json_ok 'd["subject"]["attributes"][1]["value_hex"] == "4dfc6c6c6572" and d["subject"]["attributes"][1]["escaped"]' \
    "escaped value comes with its bytes"
mod=$(openssl x509 -inform DER -in "$T/bmp.der" -noout -modulus | sed 's/^Modulus=//')
exp=$(openssl x509 -inform DER -in "$T/bmp.der" -noout -text | sed -n 's/^ *Exponent: //p')
json_ok "d['public_key']['modulus'] == '$mod' and d['public_key']['exponent_text'] == '$exp' and d['public_key']['exponent'] == 3" \
    "modulus and exponent as OpenSSL shows them"

# BMPString content patched in place of the CN's six bytes: a surrogate
# pair is decoded, an unpaired surrogate is escaped with its bytes.
for case in "d83dde010416|😁Ж|0" "d83d0416043a|\\\\xD8=\\x04\\x16\\x04:|1"; do
    IFS='|' read -r hex want escaped <<<"$case"
    python3 -c 'import sys; p, o, h = sys.argv[1:]; d = open(p, "rb").read()
assert d.count(bytes.fromhex("04160443043a")) == 2
open(o, "wb").write(d.replace(bytes.fromhex("04160443043a"), bytes.fromhex(h)))' "$T/bmp.der" "$T/bmp2.der" "$hex"
    expect_rc 0 "x509 dump of BMPString $hex" -- "${V[@]}" x509 dump "$T/bmp2.der"
    json_ok "d['subject']['attributes'][0]['value'] == '$want' and d['subject']['attributes'][0]['value_hex'] == '$hex' and d['subject']['attributes'][0].get('escaped', False) == bool($escaped)" \
        "BMPString $hex"
done

# A UTF8String that is not UTF-8 (bytes patched into an OpenSSL-made name).
printf '[req]\nstring_mask=utf8only\ndistinguished_name=dn\nprompt=no\n[dn]\n' >"$T/cfg"
openssl req -x509 -new -key "$T/k.pem" -out "$T/u.der" -outform DER -days 30 -subj '/CN=aZZQQb\\c' -config "$T/cfg" \
    2>/dev/null || fail "openssl req (UTF-8)"
python3 -c 'import sys; p=sys.argv[1]; d=open(p,"rb").read(); open(p,"wb").write(d.replace(b"ZZQQ", b"\xc3\x28\xff\xe2"))' "$T/u.der"
expect_rc 0 "x509 dump of a UTF8String that is not UTF-8" -- "${V[@]}" x509 dump "$T/u.der"
json_ok 'd["subject"]["attributes"][0]["value"] == "a\\xC3(\\xFF\\xE2b\\\\c" and d["subject"]["attributes"][0]["string_type"] == "UTF8String"' \
    "invalid bytes escaped, the backslash doubled"

[[ $fails -eq 0 ]] && echo "cli_hints: all passed" || { echo "cli_hints: $fails failure(s)" >&2; exit 1; }
