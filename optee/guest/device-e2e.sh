#!/bin/sh
# One device, end to end, through the real tools: the integrity flag, the
# PCR, a VEXIR key set from gen-key to signatures, a ZEM key set wrapped
# the way the factory does it, and the refusals. Plain POSIX sh, so that the
# same cases run in the OP-TEE guest (busybox) and on the host against the
# emulated OS, and their outcomes can be compared line by line.
#
# Environment:
#   PLATFORM  optee | emulated
#   V         the vexirctl command (with global options)
#   TESTCA    vexir-testca
#   PKI       directory of the test root and its key
#   DATA      directory of fixtures made on the host (foreign.keyset: a key
#             set wrapped by another device)
#   W         an empty work directory
#   TA_DIR    (optee) where tee-supplicant loads TAs from
#   IMAGES    (optee) directory with production/, factory/, flag-set/
#   FACTORY_SETS  (optee, optional) the work directory of a pass that ran
#             the factory line on this device: its ZEM sets are taken
#             instead (a device that has loaded the production image
#             refuses the factory image: it has a lower version)
#   PRODUCTION_IMAGE  (optee) the directory under IMAGES that is the
#             production image (default production; production-arm32 runs
#             the cases against the 32-bit TA, beside the arm64 factory and
#             flag-set images)
#   OTHER_PRODUCTION_IMAGE  (optee, optional) another build of the
#             production image that must open this pass's key set
#   CASE_PREFIX  put before every case name (to tell passes apart)
#   TEEC_TEST the plain-C TEE Client API client (with its TEE name, if any)
#   TA_LOG    (emulated, optional) the file vexirctl's --log appends to
#
# Every case prints `VEXIR-CASE NAME exit=E status=S ms=T` and then
# `ok - NAME` or `FAIL - NAME: why`; the last line is
# `device-e2e: N passed, M failed`. Cases that exist on one platform only
# are named PLATFORM-only-... (after CASE_PREFIX).
set -u
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
: "${PLATFORM:?}" "${V:?}" "${TESTCA:?}" "${PKI:?}" "${DATA:?}" "${W:?}" "${TEEC_TEST:?}"

UUID=00000000-0000-0000-0000-000000000046
TID=00000000000000000000000000000046
OTHER_TID=00000000000000000000000000000047
passed=0
failed=0
mkdir -p "$W"


P=${CASE_PREFIX:-}
ok() { passed=$((passed + 1)); echo "ok - $P$1"; }
bad() { failed=$((failed + 1)); echo "FAIL - $P$1: $2"; }


# run NAME WANT_EXIT [WANT_STATUS] -- COMMAND...: one case; stdout in
# $W/out, stderr in $W/err.
run() {
    name=$1 want=$2 want_status=-
    shift 2
    if [ "$1" != -- ]; then want_status=$1; shift; fi
    shift
    t0=$(now_ms)
    "$@" >"$W/out" 2>"$W/err"
    rc=$?
    t1=$(now_ms)
    st=$(status_of "$W/err")
    echo "VEXIR-CASE $P$name exit=$rc status=$st ms=$((t1 - t0))"
    if [ "$rc" != "$want" ]; then
        bad "$name" "exit $rc, expected $want: $(head -c 400 "$W/err" | tr '\n' ' ')"
        return 1
    fi
    if [ "$want_status" != - ] && [ "$st" != "$want_status" ]; then
        bad "$name" "status $st, expected $want_status: $(head -c 400 "$W/err" | tr '\n' ' ')"
        return 1
    fi
    ok "$name"
}

# check NAME COMMAND...: a check of a result (no TA command).
check() {
    name=$1
    shift
    if "$@" >/dev/null 2>"$W/check.err"; then ok "$name"; else bad "$name" "$(head -c 300 "$W/check.err")"; fi
}

# The TA image the device runs. On OP-TEE images are files that
# tee-supplicant loads at the next session; the emulated OS has one TA. An
# image that is not installed would leave the previous one answering the
# cases: that fails here.
install_image() {
    if ! { cp "$IMAGES/$1/$UUID.ta" "$TA_DIR/$UUID.ta.new" && mv "$TA_DIR/$UUID.ta.new" "$TA_DIR/$UUID.ta"; }; then
        bad "install the $1 image" "cannot copy $IMAGES/$1/$UUID.ta to $TA_DIR"
    fi
}
set_image() {
    [ "$PLATFORM" = optee ] || return 0
    case $1 in
    production) install_image "${PRODUCTION_IMAGE:-production}" ;;
    *) install_image "$1" ;;
    esac
}
# The device-integrity flag, which the production image then reads. The
# emulated OS sets it as a service of its own; on OP-TEE it lives in the
# TA's RPMB secure storage, written by the flag-set image's command (the
# factory image has the same), and the production image is put back.
set_flag() {
    [ "$PLATFORM" = optee ] && install_image flag-set
    $V tee integrity-flag --set "$1" >/dev/null 2>"$W/flag.err" ||
        bad "set the integrity flag to $1" "$(head -c 300 "$W/flag.err")"
    set_image production
}

# Host-side factory wrap on the emulated OS; the factory image's command on
# OP-TEE. Same command line either way.
factory_wrap() { $V tee wrap --tid "$1" --in "$2" --out "$3"; }

sha1_of() { openssl dgst -sha1 -binary; }
hex_of() { od -An -v -tx1 "$1" | tr -d ' \n'; }

# --- the factory line, before the device's first production session: it
# declares the device intact (a device never provisioned reads as set) and
# wraps its ZEM set, then leaves the production image installed
mkdir -p "$W/zem"
# Bytes 8 to 19 of a wrapped object are its nonce.
nonce_of() { dd if="$1" bs=1 skip=8 count=12 2>/dev/null | od -An -v -tx1 | tr -d ' \n'; }
if [ -n "${FACTORY_SETS:-}" ]; then
    cp "$FACTORY_SETS/zem/"* "$W/zem/" && cp "$FACTORY_SETS/"zem*.keyset "$W/" ||
        bad "the factory line's ZEM sets" "none in $FACTORY_SETS"
else
    run testca-zem 0 -- $TESTCA zem --out-dir "$W/zem" --not-after now+730d \
        --leaf-not-after now+365d
    set_image factory
    run factory-set-flag 0 -- $V tee integrity-flag --set 0
    run factory-wrap-zem 0 -- factory_wrap "$TID" "$W/zem/zem.blob" "$W/zem.keyset"
    run factory-wrap-other-tid 0 -- factory_wrap "$OTHER_TID" "$W/zem/zem.blob" "$W/zem_other.keyset"
    run factory-wrap-again 0 -- factory_wrap "$TID" "$W/zem/zem.blob" "$W/zem_again.keyset"
    check "the same plain object wrapped twice gets two nonces" \
        test "$(nonce_of "$W/zem.keyset")" != "$(nonce_of "$W/zem_again.keyset")"
fi
set_image production

# --- integrity flag and PCR
run oem-flag 0 -- $V oem-flag
check "oem-flag prints 0" grep -qx 0 "$W/out"

run pcr-extend-fresh 0 -- $V pcr extend --pcr "$W/pcr" --fresh --text abc --event-log "$W/events" --desc first
check "pcr extend abc on a fresh register gives ccd5bd41..." \
    grep -qx ccd5bd41458de644ac34a2478b58ff819bef5acf "$W/out"
run pcr-read 0 -- $V pcr read --pcr "$W/pcr"
check "pcr read gives the extended value" grep -qx ccd5bd41458de644ac34a2478b58ff819bef5acf "$W/out"
run pcr-extend-second 0 -- $V pcr extend --pcr "$W/pcr" --text def --event-log "$W/events" --desc second
head -c 20 /dev/zero >"$W/h0"
{ cat "$W/h0"; printf abc | sha1_of; } | sha1_of >"$W/h1"
{ cat "$W/h1"; printf def | sha1_of; } | sha1_of >"$W/h2"
check "second extension is SHA-1(previous || SHA-1(data)) as openssl computes it" \
    grep -qx "$(hex_of "$W/h2")" "$W/out"
run pcr-verify-log 0 -- $V pcr verify-log --pcr "$W/pcr" --event-log "$W/events"

# --- VEXIR key set: gen-key, certificates, store, read back, verify, sign
run gen-key 0 -- $V gen-key --pub-out "$W/sd_pub.der" --keyset-out "$W/keyset" --serial DEVICE1
check "public key is a 2048-bit RSA key openssl reads" \
    sh -c "openssl pkey -pubin -inform DER -in '$W/sd_pub.der' -noout -text | grep -q '2048 bit'"
run testca-issue 0 -- $TESTCA issue --pki-dir "$PKI" --pub "$W/sd_pub.der" --out-dir "$W" \
    --not-after now+730d --leaf-not-after now+365d
run store-certs 0 -- $V store-certs --keyset "$W/keyset" --certs-dir "$W"
for c in sd sm0 sm1; do
    run "get-cert-$c" 0 -- $V get-cert "$c" --keyset "$W/keyset" --out "$W/got_$c.der"
    check "get-cert $c is byte-identical to the issued certificate" cmp "$W/got_$c.der" "$W/$c.der"
done
run verify-vexir-now 0 -- $V verify vexir --keyset "$W/keyset"
run verify-vexir-2099 3 -- $V verify vexir --keyset "$W/keyset" --time 2099-01-01
check "expiry names the SD certificate" grep -q "sd expired" "$W/err"

head -c 3000 /dev/urandom >"$W/data"
run sign-sd 0 -- $V sign --key sd --keyset "$W/keyset" --in "$W/data" --out "$W/sd.sig"
openssl x509 -inform DER -in "$W/sd.der" -noout -pubkey >"$W/sd_pub.pem" 2>/dev/null
check "SD signature verifies with openssl (SHA-1)" \
    openssl dgst -sha1 -verify "$W/sd_pub.pem" -signature "$W/sd.sig" "$W/data"

# --- the ZEM key set the factory line wrapped
run get-cert-vx 0 -- $V get-cert vx --keyset "$W/zem.keyset" --out "$W/got_vx.der"
check "get-cert vx is byte-identical" cmp "$W/got_vx.der" "$W/zem/vx.der"
run get-cert-drk 0 -- $V get-cert drk --keyset "$W/zem.keyset" --out "$W/got_drk.der"
check "get-cert drk is byte-identical" cmp "$W/got_drk.der" "$W/zem/drk.der"
run verify-zem-now 0 -- $V verify zem --keyset "$W/zem.keyset"
run verify-zem-2099 3 -- $V verify zem --keyset "$W/zem.keyset" --time 2099-01-01
run sign-vx 0 -- $V sign --key vx --keyset "$W/zem.keyset" --in "$W/data" --out "$W/vx.sig"
openssl x509 -inform DER -in "$W/zem/vx.der" -noout -pubkey >"$W/vx_pub.pem" 2>/dev/null
check "VX signature verifies with openssl (SHA-256)" \
    openssl dgst -sha256 -verify "$W/vx_pub.pem" -signature "$W/vx.sig" "$W/data"

# --- refusals
run foreign-device-keyset 1 -3 -- $V get-cert sd --keyset "$DATA/foreign.keyset" --out "$W/x"
cp "$W/keyset" "$W/tampered.keyset"
printf '\377' | dd of="$W/tampered.keyset" bs=1 seek=100 conv=notrunc 2>/dev/null
run tampered-keyset 1 -3 -- $V get-cert sd --keyset "$W/tampered.keyset" --out "$W/x"
head -c 80 "$W/keyset" >"$W/truncated.keyset"
run truncated-keyset 1 -3 -- $V get-cert sd --keyset "$W/truncated.keyset" --out "$W/x"
{ cat "$W/keyset"; printf 'trailing'; } >"$W/overlong.keyset"
run overlong-keyset 1 -3 -- $V get-cert sd --keyset "$W/overlong.keyset" --out "$W/x"
run foreign-tid-keyset 1 -3 -- $V get-cert vx --keyset "$W/zem_other.keyset" --out "$W/x"
run zem-set-as-vexir-set 1 -- $V get-cert sd --keyset "$W/zem.keyset" --out "$W/x"

# Malformed containers: a header claiming more than follows, a truncated
# header, and a well-formed container with a byte beyond its end.
printf '\376\020\000' >"$W/req_short"
printf '\376' >"$W/req_header"
printf '\376\000\000\000' >"$W/req_trailing"
for r in short header trailing; do
    run "malformed-$r" 1 -2 -- $V raw CMD_GET_SD_CERT --in "$W/req_$r" --out "$W/x"
done
run unknown-command 1 -1 -- $V raw 0xC6 --in /dev/null --out "$W/x"
# The factory command is absent from the production image.
printf '\376\000\000' >"$W/req_empty"
run factory-command-in-production 1 -1 -- $V raw 0xF0 --in "$W/req_empty" --out "$W/x"
run factory-set-flag-in-production 1 -1 -- $V raw 0xF1 --in "$W/req_empty" --out "$W/x"

# --- a set integrity flag refuses every command
set_flag 1
run oem-flag-set 1 -- $V oem-flag
for cmd in 0xC0 0xC1 0xC2 0xC3 0xC4 0xC5 0xC9 0xCA 0xCB 0xCC 0xCD 0xCE 0xD1; do
    run "flag-set-$cmd" 1 1 -- $V raw "$cmd" --in "$W/req_empty" --out "$W/x"
done
run flag-set-sign 1 1 -- $V sign --key sd --keyset "$W/keyset" --in "$W/data" --out "$W/x"
set_flag 0
run flag-clear-again 0 -- $V oem-flag

# The TA's log lines up to here are the same on both platforms; what
# follows logs differently (vexirctl info asks other things of each OS, and
# the plain client logs nowhere on the emulated OS). TA_LOG, when set, is
# the file the TA's log goes to.
echo "VEXIR-COMMON-END${TA_LOG:+ $(wc -l <"$TA_LOG")}"
run info 0 -- $V info
run teec-client 0 -- $TEEC_TEST
if [ "$PLATFORM" = optee ]; then
    # No host-side wrap on OP-TEE: `tee wrap` needs the factory image.
    run optee-only-wrap-with-production-image 1 -- \
        factory_wrap "$TID" "$W/zem/zem.blob" "$W/x"
    check "the refusal names the production image" grep -q "production image" "$W/err"
    # The wrapping key comes from OP-TEE, bound to the TA's UUID: another
    # build of the same TA (the other CPU state) opens what this one wrapped.
    if [ -n "${OTHER_PRODUCTION_IMAGE:-}" ]; then
        install_image "$OTHER_PRODUCTION_IMAGE"
        run optee-only-keyset-in-other-image 0 -- \
            $V get-cert sd --keyset "$W/keyset" --out "$W/other_sd.der"
        check "the other image reads the SD certificate byte-identical" cmp "$W/other_sd.der" "$W/sd.der"
        set_image production
    fi
fi

echo "device-e2e: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
