#!/bin/sh
# Runs in the OP-TEE guest after the end-to-end cases: the commands whose
# secure-heap peaks docs/optee.md gives (gen-key, store-certs, verify
# vexir, sign), once each, with the measurement image IMAGE (heap-report,
# or heap-report-arm32 for 32-bit user mode). That image logs every
# command's peak to the secure console; scripts/heap-peaks reads the
# figures from there. Prints `ok - ...` or `FAIL - ...` per step.
# Usage: sh heap-peaks.sh IMAGE   (environment as optee/guest/run sets it)
set -u
: "${V:?}" "${TESTCA:?}" "${PKI:?}" "${IMAGES:?}" "${TA_DIR:?}"
image=${1:?usage: heap-peaks.sh IMAGE}
UUID=00000000-0000-0000-0000-000000000046
W=/tmp/heap-peaks-$image
rm -rf "$W"
mkdir -p "$W"
rc=0

step() {
    name=$1
    shift
    if "$@" >"$W/out" 2>"$W/err"; then
        echo "ok - $image: $name"
    else
        echo "FAIL - $image: $name: $(head -c 300 "$W/err" | tr '\n' ' ')"
        rc=1
    fi
}

step "install the image" sh -c "cp '$IMAGES/$image/$UUID.ta' '$TA_DIR/$UUID.ta.new' && mv '$TA_DIR/$UUID.ta.new' '$TA_DIR/$UUID.ta'"
step gen-key $V gen-key --pub-out "$W/sd_pub.der" --keyset-out "$W/keyset" --serial HEAP1
step "certificates (no TEE)" $TESTCA issue --pki-dir "$PKI" --pub "$W/sd_pub.der" --out-dir "$W" \
    --not-after now+730d --leaf-not-after now+365d
step store-certs $V store-certs --keyset "$W/keyset" --certs-dir "$W"
step "verify vexir" $V verify vexir --keyset "$W/keyset"
head -c 1024 /dev/zero | tr '\0' a >"$W/data"
step sign $V sign --key sd --keyset "$W/keyset" --in "$W/data" --out "$W/sd.sig"
exit $rc
