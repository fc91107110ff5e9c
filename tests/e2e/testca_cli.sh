#!/usr/bin/env bash
# vexir-testca as a command-line tool, with OpenSSL as the oracle for what
# it wrote: exit codes and message lines, --out-dir created, taken names
# refused without --force, file modes under the umask, the time forms it
# shares with vexirctl (read back with openssl x509 -startdate -enddate and
# through vexirctl verify --time).
# Usage: testca_cli.sh BIN_DIR
set -u
BIN=${1:?usage: testca_cli.sh BIN_DIR}
source "$(dirname "$0")/expect_lib.bash"
CA=("$BIN/vexir-testca")
PKI=$(cd "$(dirname "$0")/../data/pki" && pwd)
has_err() { grep -qF -- "$1" "$T/err" || fail "$2: stderr lacks '$1': $(head -3 "$T/err")"; }
openssl pkey -in "$PKI/keys/sd.pem" -pubout -outform DER -out "$T/pub.der" 2>/dev/null || fail "fixture public key"
printf 'not a key' >"$T/junk"
touch "$T/plainfile"

# --- usage and file errors: exit 2, "vexir-testca SUB: ..." on stderr,
# nothing written
# want | subcommand in the message ("" for the tool) | stderr text | arguments
cases=(
    "2||A subcommand is required|"
    "2||A subcommand is required|frobnicate"
    "2|issue|--pub is required|issue --out-dir $T/u1"
    "2|issue|--out-dir is required|issue --pub $T/pub.der"
    "2|issue|--not-after \"tomorrow\" is not a time|issue --pub $T/pub.der --out-dir $T/u2 --not-after tomorrow"
    "2|issue|--not-before \"now+5\" is not a time|issue --pub $T/pub.der --out-dir $T/u3 --not-before now+5"
    "2|zem|--leaf-not-after \"2027-02-29\" is not a time|zem --out-dir $T/u4 --leaf-not-after 2027-02-29"
    "2|issue|--hash|issue --pub $T/pub.der --out-dir $T/u5 --hash md5"
    "2|issue|cannot read SD public key $T/nothing|issue --pub $T/nothing --out-dir $T/u6"
    "2|issue|SD public key $T/junk is not a SubjectPublicKeyInfo|issue --pub $T/junk --out-dir $T/u7"
    "2|issue|does not belong to root certificate|issue --pub $T/pub.der --out-dir $T/u8 --root-key $PKI/keys/sm0.pem"
    "2|zem|--out-dir $T/plainfile is not a directory|zem --out-dir $T/plainfile"
    "2|zem|cannot create directory $T/plainfile/sub|zem --out-dir $T/plainfile/sub"
    "2|root|cannot read root key $T/nothing|root --key $T/nothing --out $T/u9.der"
    "2|root|test root key must be RSA-4096|root --key $PKI/keys/sm0.pem --out $T/u10.der"
)
for c in "${cases[@]}"; do
    IFS='|' read -r want sub text args <<<"$c"
    read -ra argv <<<"$args"
    expect_rc "$want" "vexir-testca $args" -- "${CA[@]}" "${argv[@]}"
    has_err "$text" "vexir-testca $args"
    prefix="vexir-testca${sub:+ $sub}: "
    [[ $(head -c ${#prefix} "$T/err") == "$prefix" ]] || fail "vexir-testca $args: message does not start '$prefix': $(head -1 "$T/err")"
    [[ ! -s $T/out ]] || fail "vexir-testca $args: wrote to stdout"
done
for u in u1 u2 u3 u4 u5 u6 u7 u8 u9.der u10.der; do
    [[ ! -e $T/$u ]] || fail "a refused run left $T/$u"
done
# Help is no error.
expect_rc 0 "--help" -- "${CA[@]}" --help
grep -q "issue" "$T/out" || fail "--help lists no subcommands"

# --- --out-dir created with its parents; what it wrote, on stderr; -q
expect_rc 0 "issue into a new nested --out-dir" -- "${CA[@]}" issue --pub "$T/pub.der" --out-dir "$T/new/a/b/"
for f in sm0 sm1 sd; do
    [[ -s $T/new/a/b/$f.der ]] || fail "issue did not write $f.der"
    grep -qx "vexir-testca issue: wrote $T/new/a/b/$f.der: ${f^^} certificate, $(stat -c %s "$T/new/a/b/$f.der") bytes, valid .*" "$T/err" ||
        fail "issue does not report $f.der: $(cat "$T/err")"
done
[[ ! -s $T/out ]] || fail "issue wrote to stdout"
openssl verify -CAfile <(openssl x509 -inform DER -in "$PKI/rur_root_test.der") \
    -untrusted <(openssl x509 -inform DER -in "$T/new/a/b/sm0.der"; openssl x509 -inform DER -in "$T/new/a/b/sm1.der") \
    <(openssl x509 -inform DER -in "$T/new/a/b/sd.der") >/dev/null 2>&1 || fail "the issued chain does not verify with openssl"
for q in "-q zem --out-dir $T/q1" "zem --out-dir $T/q2 --quiet"; do
    read -ra argv <<<"$q"
    expect_rc 0 "$q" -- "${CA[@]}" "${argv[@]}"
    [[ ! -s $T/err && ! -s $T/out ]] || fail "$q printed: $(cat "$T/err" "$T/out")"
done
[[ -s $T/q1/zem.blob && -s $T/q2/zem.blob ]] || fail "-q runs wrote no ZEM set"

# --- taken names: refused without --force (named, nothing changed, nothing
# added), replaced with it
d=$T/new/a/b
for f in sm0 sm1 sd; do cp "$d/$f.der" "$T/first_$f.der"; done
expect_rc 2 "issue over an existing set" -- "${CA[@]}" issue --pub "$T/pub.der" --out-dir "$d"
has_err "vexir-testca issue: SM0 certificate $d/sm0.der already exists" "overwrite refusal"
has_err "vexir-testca issue: hint: use --force to replace it" "overwrite hint"
for f in sm0 sm1 sd; do cmp -s "$d/$f.der" "$T/first_$f.der" || fail "a refused issue changed $f.der"; done
mkdir "$T/part" && cp "$T/first_sd.der" "$T/part/sd.der"
ln -s "$T/nowhere" "$T/part/sm1.der"  # a dangling link is a taken name too
expect_rc 2 "issue with one name taken" -- "${CA[@]}" issue --pub "$T/pub.der" --out-dir "$T/part"
has_err "SM1 certificate $T/part/sm1.der already exists" "dangling link refusal"
[[ ! -e $T/part/sm0.der && ! -e $T/nowhere ]] || fail "a refused issue wrote some of its files"
[[ $(ls -A "$T/part" | wc -l) == 2 ]] || fail "a refused issue left files: $(ls -A "$T/part")"
expect_rc 0 "issue --force over an existing set" -- "${CA[@]}" issue --pub "$T/pub.der" --out-dir "$d" --force
has_err "vexir-testca issue: replaced $d/sm0.der: SM0 certificate" "--force report"
! cmp -s "$d/sd.der" "$T/first_sd.der" || fail "--force did not replace sd.der"
echo keep >"$T/linked_target"
ln -sf "$T/linked_target" "$T/part/sm1.der"
expect_rc 0 "issue --force over a link" -- "${CA[@]}" issue --pub "$T/pub.der" --out-dir "$T/part" --force
[[ -f $T/part/sm1.der && ! -L $T/part/sm1.der && $(cat "$T/linked_target") == keep ]] ||
    fail "--force wrote through a symlink instead of replacing it"
[[ -z $(find "$T/part" "$d" -name '.*' -newer "$T/pub.der") ]] || fail "temporaries left behind"
expect_rc 0 "root" -- "${CA[@]}" root --key "$PKI/rur_root_test_key.pem" --out "$T/root.der"
cmp -s "$T/root.der" "$PKI/rur_root_test.der" || fail "the test root is not reproduced from its key"
expect_rc 2 "root over an existing file" -- "${CA[@]}" root --key "$PKI/rur_root_test_key.pem" --out "$T/root.der"
has_err "test root certificate $T/root.der already exists" "root overwrite refusal"
expect_rc 0 "root --force" -- "${CA[@]}" root --key "$PKI/rur_root_test_key.pem" --out "$T/root.der" --force

# --- modes: certificates under the umask, private keys 0600
for case in "022 755 644" "027 750 640" "077 700 600" "002 775 664"; do
    read -r mask dmode cmode <<<"$case"
    z=$T/mode$mask/zem
    (umask "$mask" && "${CA[@]}" -q zem --out-dir "$z") || fail "zem under umask $mask"
    [[ $(stat -c %a "$z") == "$dmode" ]] || fail "umask $mask: --out-dir is $(stat -c %a "$z"), want $dmode"
    for f in drk.der vx.der; do
        [[ $(stat -c %a "$z/$f") == "$cmode" ]] || fail "umask $mask: $f is $(stat -c %a "$z/$f"), want $cmode"
    done
    for f in vx_key.der zem.blob; do
        [[ $(stat -c %a "$z/$f") == 600 ]] || fail "umask $mask: $f is $(stat -c %a "$z/$f"), want 600"
    done
done
openssl rsa -inform DER -in "$T/mode022/zem/vx_key.der" -noout -check >/dev/null 2>&1 || fail "vx_key.der is no RSA key openssl reads"

# --- time forms, read back by openssl
epoch_of() { date -u -d "$1" +%s; }
# --not-before | --not-after | want notBefore | want notAfter: a date -d
# text, or ~N for now plus N days (now as read while the command ran)
day=86400
times=(
    "2030-01-31|2031-06-15T08:09:10Z|2030-01-31 00:00:00Z|2031-06-15 08:09:10Z"
    "2030-01-31T14:00:00+02:00|2030-01-31T23:30:00-01:00|2030-01-31 12:00:00Z|2030-02-01 00:30:00Z"
    "20300131123456Z|2030-01-31 12:34:57|2030-01-31 12:34:56Z|2030-01-31 12:34:57Z"
    "1949-12-31T23:59:59Z|2049-12-31T23:59:59Z|1949-12-31 23:59:59Z|2049-12-31 23:59:59Z"
    "2050-01-01|9999-12-31T23:59:59Z|2050-01-01 00:00:00Z|9999-12-31 23:59:59Z"
    "now|now+30d|~0|~30"
    "now-2d|now+0d|~-2|~0"
)
i=0
for c in "${times[@]}"; do
    IFS='|' read -r nb na want_nb want_na <<<"$c"
    i=$((i + 1))
    before=$(date -u +%s)
    expect_rc 0 "issue --not-before $nb --not-after $na" -- \
        "${CA[@]}" issue --pub "$T/pub.der" --out-dir "$T/t$i" --not-before "$nb" --not-after "$na"
    after=$(date -u +%s)
    for f in sm0 sd; do
        got=$(openssl x509 -inform DER -in "$T/t$i/$f.der" -noout -startdate -enddate) || { fail "openssl cannot read t$i/$f.der"; continue; }
        got_nb=$(epoch_of "$(sed -n 's/^notBefore=//p' <<<"$got")")
        got_na=$(epoch_of "$(sed -n 's/^notAfter=//p' <<<"$got")")
        for pair in "$got_nb $want_nb" "$got_na $want_na"; do
            read -r g w <<<"$pair"
            if [[ $w == ~* ]]; then
                lo=$((before + ${w#\~} * day)) hi=$((after + ${w#\~} * day))
            else
                lo=$(epoch_of "${pair#* }") hi=$lo
            fi
            [[ $g -ge $lo && $g -le $hi ]] || fail "$nb..$na: $f.der has $g, want $lo..$hi ($got)"
        done
    done
    # What it says it wrote is what openssl reads back.
    want_line="valid $(date -u -d "@$got_nb" +%Y-%m-%dT%H:%M:%SZ) to $(date -u -d "@$got_na" +%Y-%m-%dT%H:%M:%SZ)"
    has_err "$want_line" "$nb..$na report"
done
# RFC 5280's encodings: UTCTime through 2049, GeneralizedTime before 1950 and from 2050.
asn1_times() { openssl asn1parse -inform DER -in "$1" | grep -oE '(UTC|GENERALIZED)TIME' | head -2 | tr '\n' ' '; }
[[ $(asn1_times "$T/t4/sd.der") == "GENERALIZEDTIME UTCTIME " ]] || fail "1949/2049 encoded as $(asn1_times "$T/t4/sd.der")"
[[ $(asn1_times "$T/t5/sd.der") == "GENERALIZEDTIME GENERALIZEDTIME " ]] || fail "2050/9999 encoded as $(asn1_times "$T/t5/sd.der")"
# The service certificate alone by --leaf-not-after.
expect_rc 0 "zem --leaf-not-after" -- "${CA[@]}" zem --out-dir "$T/leaf" --not-after 2040-01-01 --leaf-not-after 2035-01-01T00:00:00Z
[[ $(openssl x509 -inform DER -in "$T/leaf/vx.der" -noout -enddate) == "notAfter=Jan  1 00:00:00 2035 GMT" ]] || fail "vx.der notAfter"
[[ $(openssl x509 -inform DER -in "$T/leaf/drk.der" -noout -enddate) == "notAfter=Jan  1 00:00:00 2040 GMT" ]] || fail "drk.der notAfter"

# --- the same forms in vexirctl verify --time, on a chain vexir-testca made
V=("$BIN/vexirctl" --state-dir "$T/state" --log none)
expect_rc 0 "gen-key" -- "${V[@]}" gen-key --pub-out "$T/dev_pub.der" --keyset-out "$T/dev.ks"
expect_rc 0 "issue for the device" -- "${CA[@]}" issue --pub "$T/dev_pub.der" --out-dir "$T/dev" \
    --not-before now-1d --not-after now+730d --leaf-not-after now+365d
expect_rc 0 "store-certs" -- "${V[@]}" store-certs --keyset "$T/dev.ks" --certs-dir "$T/dev" --out "$T/dev.stored"
sd_end=$(epoch_of "$(openssl x509 -inform DER -in "$T/dev/sd.der" -noout -enddate | cut -d= -f2)")
verdicts=(
    "0 now"
    "0 now+364d"
    "3 now+366d"
    "0 $(date -u -d "@$((sd_end - 1))" +%Y%m%d%H%M%SZ)"
    "3 $(date -u -d "@$((sd_end + 1))" +%Y%m%d%H%M%SZ)"
    "0 $(date -u -d "@$((sd_end - 1))" +%Y-%m-%dT%H:%M:%SZ)"
    "3 $(date -u -d "@$((sd_end + 1))" +%Y-%m-%dT%H:%M:%SZ)"
    "2 now+1y"
)
for v in "${verdicts[@]}"; do
    read -r want when <<<"$v"
    expect_rc "$want" "vexirctl verify --time $when" -- "${V[@]}" verify vexir --keyset "$T/dev.stored" --time "$when"
done
has_err "--time \"now+1y\" is not a time" "vexirctl's time refusal"

if [[ $fails -ne 0 ]]; then echo "testca_cli: $fails failure(s)" >&2; exit 1; fi
echo "testca_cli: ok"
