#!/usr/bin/env bash
# Faulty provisioning input end to end: certificate sets with items
# missing, swapped or empty, chains signed by the wrong key, certificates
# for another key, expired certificates, short time stamps, and ZEM sets
# from vexir-testca's fault options.
# Usage: provisioning_errors.sh BIN_DIR
BIN=$(cd "${1:?usage: provisioning_errors.sh BIN_DIR}" && pwd)
source "$(dirname "$0")/provisioning_lib.bash"

d=$WORK/vexir
gen_key "$d"
"$TESTCA" issue --pub "$d/pub.der" --out-dir "$d" --not-after "now+730d"
: >"$d/empty"

# Items missing, swapped, of length 0.
keyinfo "$d/ki" VEXIR 0 0
tid_file "$d/tid"
tlv "$d/attrs" 8:"$d/sm0.der" 10:"$d/sd.der"
tlv "$d/r" 17:"$d/ki" 16:"$d/generated.so" 15:"$d/tid" 18:"$d/attrs"
expect -2 CMD_STORE_OTA_CERTS "$d/r" "$d/x" "[E]VEXIR attr buffer doesn't have TLV_CERT_SM1"
tlv "$d/r" 17:"$d/ki" 16:"$d/generated.so" 15:"$d/tid"
expect -3 CMD_STORE_OTA_CERTS "$d/r" "$d/x" "[E]VEXIR Bad input data!"
tlv "$d/r" 17:"$d/ki" 16:"$d/empty" 15:"$d/tid" 18:"$d/attrs"
expect -3 CMD_STORE_OTA_CERTS "$d/r" "$d/x" "[E]VEXIR Bad input data!"
store_req "$d/r" "$d/generated.so" "$d/sm1.der" "$d/sm0.der" "$d/sd.der"
expect -3 CMD_STORE_OTA_CERTS "$d/r" "$d/x" "[E]VEXIR Verification of SM0 RSA certificate failed!"
store_req "$d/r" "$d/generated.so" "$d/sm0.der" "$d/sm1.der" "$d/empty"
expect -3 CMD_STORE_OTA_CERTS "$d/r" "$d/x" "[E]VEXIR cert_SD certificate is invalid"
keyinfo "$d/ki1024" VEXIR 1024 0
tlv "$d/r" 17:"$d/ki1024" 16:"$d/generated.so" 15:"$d/tid" 18:"$d/attrs"
expect -2 CMD_STORE_OTA_CERTS "$d/r" "$d/x" "[E]VEXIR The 1024 bit keys are not supported"
pass "store: missing, swapped and empty items, no attributes, a 1024-bit KeyInfo"

# Wrong chains and a certificate for another key.
for who in sm0 sm1 sd; do
  mkdir -p "$d/bad_$who"
  "$TESTCA" issue --pub "$d/pub.der" --out-dir "$d/bad_$who" --wrong-signer "$who"
  b=$d/bad_$who
  store_req "$d/r" "$d/generated.so" "$b/sm0.der" "$b/sm1.der" "$b/sd.der"
  case $who in
    sm0) line="[E]VEXIR Verification of SM0 RSA certificate failed!" ;;
    sm1) line="[E]VEXIR Verification of SM1 RSA certificate failed!" ;;
    sd) line="[E]VEXIR Verification of Auth RSA certificate failed!" ;;
  esac
  expect -3 CMD_STORE_OTA_CERTS "$d/r" "$d/x" "$line"
done
mkdir -p "$d/other"
"$TESTCA" issue --pub "$d/pub.der" --out-dir "$d/other" --other-key
store_req "$d/r" "$d/generated.so" "$d/other/sm0.der" "$d/other/sm1.der" "$d/other/sd.der"
expect -8 CMD_STORE_OTA_CERTS "$d/r" "$d/x" "[E]VEXIR Service keypair is wrong!"
pass "store: chains signed by the wrong key (-3), SD certificate for another key (-8)"

# Expired certificates are stored, and then fail verification.
mkdir -p "$d/old"
"$TESTCA" issue --pub "$d/pub.der" --out-dir "$d/old" --not-before 20200101000000Z --not-after "now-1d"
store_req "$d/r" "$d/generated.so" "$d/old/sm0.der" "$d/old/sm1.der" "$d/old/sd.der"
expect 0 CMD_STORE_OTA_CERTS "$d/r" "$d/old.so"
verify_req "$d/v" "$d/old.so" "$NOW"
expect -3 CMD_VERIFY_VX_CERT "$d/v" "$d/x" "[E]VEXIR check_cert_expiration_time() failed"
if grep -qF "[E]VEXIR SD certificate validation..." "$LOG"; then
  fail "expired SM1 must fail before SD is looked at"
fi
verify_req "$d/v" "$d/old.so" $((NOW - 30 * DAY))
expect 0 CMD_VERIFY_VX_CERT "$d/v" "$d/x"
pass "expired certificates: stored, then -3 at verification (SM1 first)"

# Short time stamps and key sets without certificates.
store_req "$d/r" "$d/generated.so" "$d/sm0.der" "$d/sm1.der" "$d/sd.der"
expect 0 CMD_STORE_OTA_CERTS "$d/r" "$d/stored.so"
for len in 0 23; do
  verify_req "$d/v" "$d/stored.so" "$NOW" "$len"
  expect -3 CMD_VERIFY_VX_CERT "$d/v" "$d/x" "[E]VEXIR check_cert_expiration_time() failed"
done
verify_req "$d/v" "$d/stored.so" "$NOW" 24
expect 0 CMD_VERIFY_VX_CERT "$d/v" "$d/x"
verify_req "$d/v" "$d/generated.so" "$NOW"
expect -15 CMD_VERIFY_VX_CERT "$d/v" "$d/x"
echo data >"$d/data"
sign_req "$d/s" "$d/generated.so" 164 "$d/data"
expect -15 CMD_SIGN_DATA "$d/s" "$d/x" "[E]VEXIR Error while extracting key!"
sign_req "$d/s" "$d/stored.so" 160 "$d/data"
expect -3 CMD_SIGN_DATA "$d/s" "$d/x"
pass "time stamps of 0 and 23 bytes (-3), 24 bytes suffice; sets without certificates (-15)"

# ZEM sets with faults.
z=$WORK/zem
mkdir -p "$z/wrong" "$z/other"
"$TESTCA" zem --out-dir "$z/wrong" --wrong-signer
wrap_zem "$z/wrong/zem.blob" "$z/wrong.so"
verify_req "$z/v" "$z/wrong.so" "$NOW"
expect -7 CMD_VERIFY_SERVICE_KEY "$z/v" "$z/x" \
  "[E]VEXIR Verification of Auth RSA certificate failed! Error code: -7"
"$TESTCA" zem --out-dir "$z/other" --other-key
wrap_zem "$z/other/zem.blob" "$z/other.so"
verify_req "$z/v" "$z/other.so" "$NOW"
expect -8 CMD_VERIFY_SERVICE_KEY "$z/v" "$z/x" "[E]VEXIR Service keypair is wrong!"
# Signing with a key that does not belong to the certificate gives no answer.
sign_req "$z/s" "$z/other.so" 161 "$d/data"
expect -3 CMD_SIGN_DATA "$z/s" "$z/sig" "[E]VEXIR Cannot sign data block!"
[[ ! -e $z/sig ]] || fail "a failed CMD_SIGN_DATA wrote an answer"
pass "ZEM: VX not signed by DRK (-7), key of another pair (-8 verify, -3 and no signature on sign)"

echo "provisioning_errors: $TESTS checks passed"
