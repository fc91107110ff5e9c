#!/bin/sh
# Runs in the OP-TEE guest last, on the device the end-to-end cases leave
# behind: one that has been through the factory line and has loaded the
# production image. What a board relies on beyond the commands: OP-TEE's
# version floor in RPMB refuses the factory image (and an image without a
# version) from now on, also after the normal world's secure-storage files
# are deleted; the integrity flag in RPMB, read by the production image,
# with a missing flag reading as set; and, last, a lost RPMB store, which
# must give clear errors and crash nothing.
# Environment as optee/guest/run sets it (V, IMAGES, TA_DIR).
# Cases print `VEXIR-CASE optee-only-board-NAME ...` and `ok - ...` or
# `FAIL - ...`, as in device-e2e.sh.
set -u
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
: "${V:?}" "${IMAGES:?}" "${TA_DIR:?}"
UUID=00000000-0000-0000-0000-000000000046
TID=00000000000000000000000000000046
W=/tmp/board
rm -rf "$W"
mkdir -p "$W"
rc=0
P=optee-only-board-

ok() { echo "ok - $P$1"; }
bad() { rc=1; echo "FAIL - $P$1: $2"; }
# run NAME WANT_EXIT [WANT_STATUS] -- COMMAND...
run() {
    name=$1 want=$2 want_status=-
    shift 2
    if [ "$1" != -- ]; then want_status=$1; shift; fi
    shift
    "$@" >"$W/out" 2>"$W/err"
    got=$?
    st=$(status_of "$W/err")
    echo "VEXIR-CASE $P$name exit=$got status=$st ms=0"
    if [ "$got" != "$want" ]; then
        bad "$name" "exit $got, expected $want: $(head -c 400 "$W/err" | tr '\n' ' ')"
    elif [ "$want_status" != - ] && [ "$st" != "$want_status" ]; then
        bad "$name" "status $st, expected $want_status: $(head -c 400 "$W/err" | tr '\n' ' ')"
    else
        ok "$name"
    fi
}
# says NAME TEXT: the last case's message (or output) names TEXT.
says() {
    if cat "$W/err" "$W/out" | grep -qF "$2"; then ok "$1"; else bad "$1" "no \"$2\" in: $(cat "$W/err" "$W/out" | head -c 300 | tr '\n' ' ')"; fi
}
install_image() {
    cp "$IMAGES/$1/$UUID.ta" "$TA_DIR/$UUID.ta.new" && mv "$TA_DIR/$UUID.ta.new" "$TA_DIR/$UUID.ta" ||
        bad "install the $1 image" "cannot copy $IMAGES/$1/$UUID.ta"
}
echo "== board: the version floor and the integrity flag in RPMB"

# --- the version floor: production has loaded, the factory image no longer does
install_image production
run production-loads 0 -- $V oem-flag
install_image factory
run factory-below-floor 1 -- $V oem-flag
says "the refusal names the version floor" "below the version floor"
run factory-wrap-unreachable 1 -- $V tee wrap --tid "$TID" --in /dev/null --out "$W/x"
run factory-set-flag-unreachable 1 -- $V tee integrity-flag --set 0
# An image signed without a version (0, what the dev kit signs by default,
# and every image made before versions) is below any floor.
install_image unversioned
run unversioned-below-floor 1 -- $V oem-flag
says "the refusal of the image without a version names the floor" "below the version floor"

# --- the normal world deletes its secure-storage files: the floor stays
ls /data/tee >"$W/ree-files" 2>/dev/null
rm -rf /data/tee/*
if [ -z "$(ls -A /data/tee 2>/dev/null)" ]; then ok "the REE FS secure storage is gone ($(tr '\n' ' ' <"$W/ree-files"))"; else bad "the REE FS secure storage is gone" "$(ls -A /data/tee)"; fi
install_image factory
run factory-below-floor-after-ree-wipe 1 -- $V oem-flag
says "still the version floor" "below the version floor"
install_image production
run production-after-ree-wipe 0 -- $V oem-flag
if grep -qx 0 "$W/out"; then ok "the flag in RPMB still reads 0"; else bad "the flag in RPMB still reads 0" "$(cat "$W/out")"; fi

# --- the integrity flag: only images with the command write it; a missing
# one reads as set and gates every command
run production-cannot-set-flag 1 -- $V tee integrity-flag --set 0
says "the refusal names the production image" "production image"
install_image flag-set
printf '\376\000\000' >"$W/req_empty"
printf '\376\010\000\024\003\000\000\000\001\002\003' >"$W/req_short_value"
run set-flag-without-value 1 -15 -- $V raw 0xF1 --in "$W/req_empty" --out "$W/x"
run set-flag-short-value 1 -2 -- $V raw 0xF1 --in "$W/req_short_value" --out "$W/x"
run remove-flag 0 -- $V raw 0xF1 --in /dev/null --out "$W/x"
install_image production
run missing-flag-reads-set 1 -- $V oem-flag
says "the missing flag reads as set" "flag is set (1)"
run missing-flag-gates-pcr 1 1 -- $V pcr extend --pcr "$W/pcr" --fresh --text abc
install_image flag-set
run set-flag-0 0 -- $V tee integrity-flag --set 0
install_image production
run flag-0-serves 0 -- $V pcr extend --pcr "$W/pcr" --fresh --text abc
if grep -qx ccd5bd41458de644ac34a2478b58ff819bef5acf "$W/out"; then ok "pcr extend answers under the stored flag 0"; else bad "pcr extend answers under the stored flag 0" "$(cat "$W/out")"; fi
# A malformed flag object (the flag-set image leaves one: 5 bytes) cannot
# be read: the device counts as compromised, every command refused with -3.
printf '\376\012\000\023\005\000\000\000VXF1\000' >"$W/req_malformed"
install_image flag-set
run write-malformed-flag 0 -- $V raw 0xF1 --in "$W/req_malformed" --out "$W/x"
install_image production
run malformed-flag-gates-pcr 1 -3 -- $V pcr extend --pcr "$W/pcr2" --fresh --text abc
run malformed-flag-gates-oem-flag 1 -3 -- $V raw CMD_GET_OEM_FLAG --in /dev/null --out "$W/x"
install_image flag-set
run set-flag-0-again 0 -- $V tee integrity-flag --set 0
install_image production
run flag-0-serves-again 0 -- $V oem-flag

# --- the RPMB store lost under a running OP-TEE: tee-supplicant, which
# emulates the partition in its memory, starts again with a blank one
# that has no key. Nothing that needs RPMB can work from here on (the
# version floor cannot be read, so no TA loads); it must say so, and
# nothing may crash.
pid=$(pidof tee-supplicant)
kill "$pid" 2>/dev/null
n=0
while kill -0 "$pid" 2>/dev/null && [ $n -lt 50 ]; do usleep 100000; n=$((n + 1)); done
if tee-supplicant -d --fs-parent-path=/data/tee; then ok "tee-supplicant started again"; else bad "tee-supplicant started again" "exit $?"; fi
run lost-rpmb-production 1 -- $V oem-flag
says "the refusal names the session" "cannot open a session with the TA"
run lost-rpmb-info 0 -- $V info
says "info names the missing device" "device:         none"
exit $rc
