#!/usr/bin/env bash
# Provisioning end to end with the binaries: CMD_GEN_SD_KEY, certificates
# from vexir-testca, CMD_STORE_OTA_CERTS, the getters, CMD_VERIFY_VX_CERT
# before and after expiry, CMD_SIGN_DATA checked with openssl; the same for
# a ZEM key set; and the compiled-in test root.
# Usage: provisioning.sh BIN_DIR
BIN=$(cd "${1:?usage: provisioning.sh BIN_DIR}" && pwd)
source "$(dirname "$0")/provisioning_lib.bash"

# The test root is a pure function of its key, and it is what the TA and
# `vexirctl info` report.
"$TESTCA" root --key "$PKI/rur_root_test_key.pem" --out "$WORK/root.der"
cmp -s "$WORK/root.der" "$PKI/rur_root_test.der" || fail "test root not reproducible from its key"
sha=$(openssl dgst -sha256 -r "$PKI/rur_root_test.der" | cut -d' ' -f1)
info=$("$VEXIRCTL" --state-dir "$STATE" info)
grep -q "$sha" <<<"$info" || fail "vexirctl info does not show the root's fingerprint $sha"
grep -qi "test" <<<"$info" || fail "vexirctl info does not say the root is the test root"
pass "test root reproducible, fingerprint $sha shown by vexirctl info"

# --- VEXIR key set
d=$WORK/vexir
gen_key "$d"
[[ $(size "$d/pub.der") == 294 ]] || fail "2048-bit SubjectPublicKeyInfo is $(size "$d/pub.der") bytes"
pass "CMD_GEN_SD_KEY answers a 294-byte public key and a wrapped key set"

get_req "$d/get.req" "$d/generated.so"
expect -15 CMD_GET_SD_CERT "$d/get.req" "$d/x"
pass "a generated set has no certificates yet (-15)"

"$TESTCA" issue --pub "$d/pub.der" --out-dir "$d" --not-after "now+730d" --leaf-not-after "now+365d"
store_req "$d/store.req" "$d/generated.so" "$d/sm0.der" "$d/sm1.der" "$d/sd.der"
expect 0 CMD_STORE_OTA_CERTS "$d/store.req" "$d/stored.so"
pass "CMD_STORE_OTA_CERTS accepts the chain issued for the generated key"

get_req "$d/get.req" "$d/stored.so"
for which in SD SM0 SM1; do
  expect 0 "CMD_GET_${which}_CERT" "$d/get.req" "$d/got.der"
  lower=$(tr '[:upper:]' '[:lower:]' <<<"$which")
  cmp -s "$d/got.der" "$d/$lower.der" || fail "CMD_GET_${which}_CERT differs from what was stored"
done
pass "the getters return the SD, SM0 and SM1 certificates byte for byte"

verify_req "$d/v.req" "$d/stored.so" "$NOW"
expect 0 CMD_VERIFY_VX_CERT "$d/v.req" "$d/x" "[D]VEXIR SD key is correct!"
verify_req "$d/v.req" "$d/stored.so" $((NOW + 400 * DAY))
expect -3 CMD_VERIFY_VX_CERT "$d/v.req" "$d/x" "[E]VEXIR check_cert_expiration_time() failed"
grep -qF "[E]VEXIR SD certificate validation..." "$LOG" || fail "expiry not found at the SD certificate"
pass "CMD_VERIFY_VX_CERT: good now, -3 past the SD certificate's expiry"

head -c 1000 /dev/urandom >"$d/data"
sign_req "$d/s.req" "$d/stored.so" 164 "$d/data"
expect 0 CMD_SIGN_DATA "$d/s.req" "$d/sig"
[[ $(size "$d/sig") == 256 ]] || fail "SD signature is $(size "$d/sig") bytes"
pubkey_of "$d/sd.der" "$d/sd_pub.pem"
openssl dgst -sha1 -verify "$d/sd_pub.pem" -signature "$d/sig" "$d/data" >/dev/null ||
  fail "SD signature does not verify with openssl -sha1"
pass "CMD_SIGN_DATA with the SD key verifies with openssl dgst -sha1 against the SD certificate"

# --- ZEM key set
z=$WORK/zem
mkdir -p "$z"
"$TESTCA" zem --out-dir "$z" --not-after "now+730d" --leaf-not-after "now+365d"
wrap_zem "$z/zem.blob" "$z/zem.so"
get_req "$z/get.req" "$z/zem.so"
expect 0 CMD_GET_DRK_CERT "$z/get.req" "$z/got.der"
cmp -s "$z/got.der" "$z/drk.der" || fail "CMD_GET_DRK_CERT differs"
expect 0 CMD_GET_VX_CERT "$z/get.req" "$z/got.der"
cmp -s "$z/got.der" "$z/vx.der" || fail "CMD_GET_VX_CERT differs"
pass "a wrapped ZEM set from vexir-testca: the getters return DRK and VX"

verify_req "$z/v.req" "$z/zem.so" "$NOW"
expect 0 CMD_VERIFY_SERVICE_KEY "$z/v.req" "$z/x" "[D]VEXIR ServiceKey is correct!"
verify_req "$z/v.req" "$z/zem.so" $((NOW + 400 * DAY))
expect -3 CMD_VERIFY_SERVICE_KEY "$z/v.req" "$z/x"
pass "CMD_VERIFY_SERVICE_KEY: good now, -3 past the VX certificate's expiry"

sign_req "$z/s.req" "$z/zem.so" 161 "$d/data"
expect 0 CMD_SIGN_DATA "$z/s.req" "$z/sig"
pubkey_of "$z/vx.der" "$z/vx_pub.pem"
openssl dgst -sha256 -verify "$z/vx_pub.pem" -signature "$z/sig" "$d/data" >/dev/null ||
  fail "VX signature does not verify with openssl -sha256"
pass "CMD_SIGN_DATA with the VX key verifies with openssl dgst -sha256 against the VX certificate"

echo "provisioning: $TESTS checks passed"
