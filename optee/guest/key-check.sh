#!/bin/sh
# The guest's run on the machine whose OP-TEE accepts TAs signed with a
# fresh key only (scripts/optee-key-check): images signed with OP-TEE's
# development key are refused, whatever they are, and the images signed
# with the fresh key go through the factory line. Prints `ok - ...` or
# `FAIL - ...` per case and `key-check: N passed, M failed`.
set -u
here=$(cd "$(dirname "$0")" && pwd)
V="$here/bin/vexirctl"
IMAGES="$here/ta"
TA_DIR=/lib/optee_armtz
UUID=00000000-0000-0000-0000-000000000046
W=/tmp/key-check
mkdir -p "$W"
passed=0
failed=0
ok() { passed=$((passed + 1)); echo "ok - key-$1"; }
bad() { failed=$((failed + 1)); echo "FAIL - key-$1: $2"; }
# run NAME WANT_EXIT TEXT -- COMMAND...: exit status, and TEXT in the
# command's output or message.
run() {
    name=$1 want=$2 text=$3
    shift 4
    "$@" >"$W/out" 2>"$W/err"
    got=$?
    echo "VEXIR-CASE key-$name exit=$got status=- ms=0"
    if [ "$got" != "$want" ]; then
        bad "$name" "exit $got, expected $want: $(cat "$W/err" "$W/out" | head -c 400 | tr '\n' ' ')"
    elif ! cat "$W/err" "$W/out" | grep -qF "$text"; then
        bad "$name" "no \"$text\" in: $(cat "$W/err" "$W/out" | head -c 400 | tr '\n' ' ')"
    else
        ok "$name"
    fi
}
install_image() {
    cp "$IMAGES/$1/$UUID.ta" "$TA_DIR/$UUID.ta.new" && mv "$TA_DIR/$UUID.ta.new" "$TA_DIR/$UUID.ta" ||
        bad "install the $1 image" "cannot copy $IMAGES/$1/$UUID.ta"
}

# Signed with the development key: refused before the version floor or
# the TA is looked at.
for image in dev-production dev-factory flag-set; do
    install_image "$image"
    run "$image-refused" 1 "security fault (TEEC_ERROR_SECURITY)" -- $V oem-flag
done
# Signed with the fresh key: the factory line.
install_image factory
run factory-sets-flag 0 0 -- $V tee integrity-flag --set 0
install_image production
run production-loads 0 0 -- $V oem-flag
install_image factory
run factory-below-floor 1 "below the version floor" -- $V oem-flag

echo "key-check: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
