#!/bin/sh
# shellcheck disable=SC2086 # $V and $P are word lists, split by design
# Runs in the OP-TEE guest after the other cases: Debian's openssl signs
# with the device's keys through the `vexir` provider module (built against
# the system's libteec), with the production image, using the key sets an
# end-to-end pass provisioned (SRC: its work directory, with the VEXIR set
# `keyset` holding its certificates and the ZEM set `zem.keyset` the
# factory image wrapped): dgst, pkeyutl, req (a CSR, a self-signed
# certificate), storeutl, cms, four signers at once, TLS 1.2 client
# authentication on the loopback, and two refusals. Checks here what needs
# the device or the guest's network; what OpenSSL alone can judge
# (signatures, the CSR, the certificates) goes back to the host on the
# console, each file as
#   VEXIR-FILE NAME / base64 lines / VEXIR-FILE-END
# for scripts/optee-provider-check. Then times whole processes:
# `openssl dgst -sign` through the provider, `vexirctl sign`, and openssl
# with the same VX key from a file (no device), interleaved, as
#   VEXIR-PROVIDER-TIME WHAT ms=T
# Prints `ok - provider: ...` or `FAIL - provider: ...` per step and last
# `provider: N passed, M failed`.
# Usage: sh provider.sh SRC   (environment as optee/guest/run sets it)
set -u
: "${V:?}" "${IMAGES:?}" "${TA_DIR:?}"
src=${1:?usage: provider.sh SRC}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.sh
. "$here/lib.sh"
UUID=00000000-0000-0000-0000-000000000046
MODS=$here/lib/ossl-modules
P="-provider-path $MODS -provider vexir -provider default"
W=/tmp/provider
RUNS=${PROVIDER_TIMING_RUNS:-9}
rm -rf "$W"
mkdir -p "$W"
passed=0
failed=0
ok() { passed=$((passed + 1)); echo "ok - provider: $1"; }
bad() { failed=$((failed + 1)); echo "FAIL - provider: $1: $2"; }

# step NAME COMMAND...: the command must succeed; stdout in $W/out.
step() {
    name=$1
    shift
    if "$@" >"$W/out" 2>"$W/err"; then ok "$name"; else bad "$name" "$(head -c 400 "$W/err" | tr '\n' ' ')"; fi
}
# refuse NAME TEXT COMMAND...: the command must fail and say TEXT.
refuse() {
    name=$1 text=$2
    shift 2
    if "$@" >"$W/out" 2>"$W/err"; then
        bad "$name" "succeeded"
    elif grep -qF -- "$text" "$W/err"; then
        ok "$name"
    else
        bad "$name" "no \"$text\" in: $(head -c 400 "$W/err" | tr '\n' ' ')"
    fi
}


# tee-supplicant loads the image at the next session.
install_image() {
    cp "$IMAGES/$1/$UUID.ta" "$TA_DIR/$UUID.ta.new" && mv "$TA_DIR/$UUID.ta.new" "$TA_DIR/$UUID.ta"
}

emit() {
    echo "VEXIR-FILE $1"
    openssl base64 -in "$2"
    echo "VEXIR-FILE-END"
}

step "install the production image" install_image production
missing=
for f in keyset zem.keyset sd.der sm0.der sm1.der zem/vx.der zem/drk.der zem/vx_key.der; do
    [ -s "$src/$f" ] || missing="$missing $f"
done
if [ -n "$missing" ]; then
    bad "the provisioned files are in $src" "missing:$missing"
    echo "provider: $passed passed, $failed failed"
    exit 1
fi
VX="vexir:keyset=$src/zem.keyset;key=vx"
SD="vexir:keyset=$src/keyset;key=sd"
head -c 1024 /dev/urandom >"$W/msg"

# The module this build made: the one that reaches the TEE itself.
step "openssl loads the module" openssl list -providers -verbose $P
grep -q "TEE through libteec" "$W/out" ||
    bad "the module is the libteec build" "$(tr '\n' ' ' <"$W/out" | head -c 400)"

step "dgst -sha256 -sign with the VX key" openssl dgst -sha256 -sign "$VX" $P -out "$W/vx.sig" "$W/msg"
step "dgst -sha1 -sign with the SD key" openssl dgst -sha1 -sign "$SD" $P -out "$W/sd.sig" "$W/msg"
# PKCS#1 v1.5 has one signature per key and message: the tool's must be
# the same bytes.
step "vexirctl sign --key vx" $V sign --key vx --keyset "$src/zem.keyset" --in "$W/msg" --out "$W/vx_ctl.sig"
step "openssl and vexirctl give the same VX signature" cmp "$W/vx.sig" "$W/vx_ctl.sig"
step "pkeyutl -sign -rawin with the VX key" \
    openssl pkeyutl -sign -rawin -digest sha256 -inkey "$VX" $P -in "$W/msg" -out "$W/vx_pkeyutl.sig"
step "pkeyutl and dgst give the same signature" cmp "$W/vx.sig" "$W/vx_pkeyutl.sig"
step "req -new with the VX key" openssl req -new -key "$VX" $P -subj "/CN=device-0001/O=VEXIR" -out "$W/req.pem"
step "req -x509 with the SD key" \
    openssl req -new -x509 -days 1 -key "$SD" $P -subj "/CN=device-0001" -out "$W/self.pem"
step "storeutl yields the VX certificate" openssl storeutl -certs $P -out "$W/store_vx.pem" "$VX"
openssl x509 -inform DER -in "$src/zem/vx.der" -out "$W/vx.pem"
openssl x509 -inform DER -in "$src/zem/drk.der" -out "$W/drk.pem"
step "cms -sign with the VX key" openssl cms -sign -nodetach -binary -signer "$W/vx.pem" -inkey "$VX" \
    -md sha256 $P -in "$W/msg" -outform DER -out "$W/msg.cms"

# Several processes at once, each with a session (and a TA instance) of
# its own.
for i in 1 2 3 4; do
    timeout 120 openssl dgst -sha256 -sign "$VX" $P -out "$W/par$i.sig" "$W/msg" 2>"$W/par$i.err" &
done
wait
par=
for i in 1 2 3 4; do cmp -s "$W/par$i.sig" "$W/vx.sig" || par="$par $i: $(head -c 200 "$W/par$i.err")"; done
if [ -z "$par" ]; then ok "four signers at once, each signature right"; else bad "four signers at once" "$par"; fi

# TLS 1.2 client authentication on the loopback: the TA signs the
# handshake, the server (the default provider) verifies it against DRK.
ifconfig lo 127.0.0.1 up 2>/dev/null
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$W/srv.key" -out "$W/srv.pem" \
    -subj /CN=localhost -days 1 2>/dev/null
timeout 120 openssl s_server -accept 127.0.0.1:4433 -cert "$W/srv.pem" -key "$W/srv.key" -Verify 1 \
    -CAfile "$W/drk.pem" -verify_return_error -naccept 1 -www -tls1_2 >"$W/srv.log" 2>&1 </dev/null &
srv=$!
n=0
while ! grep -q ACCEPT "$W/srv.log" 2>/dev/null && [ "$n" -lt 100 ]; do usleep 100000; n=$((n + 1)); done
printf 'GET / HTTP/1.0\r\n\r\n' | timeout 120 openssl s_client -connect 127.0.0.1:4433 $P -cert "$W/vx.pem" \
    -key "$VX" -CAfile "$W/srv.pem" -ign_eof -tls1_2 -client_sigalgs RSA+SHA256 >"$W/tls.log" 2>&1
kill "$srv" 2>/dev/null
wait "$srv" 2>/dev/null
if grep -q "Verify return code: 0 (ok)" "$W/tls.log" && grep -q "Client certificate" "$W/tls.log"; then
    ok "TLS 1.2 client authentication with the VX key"
else
    bad "TLS 1.2 client authentication with the VX key" \
        "$(tail -n 5 "$W/tls.log" | tr '\n' ' ') server: $(tail -n 3 "$W/srv.log" | tr '\n' ' ')"
fi

refuse "a ZEM set named as sd is refused" "is a ZEM key set: name it with key=vx" \
    openssl dgst -sha256 -sign "vexir:keyset=$src/zem.keyset;key=sd" $P -out "$W/x.sig" "$W/msg"
refuse "state-dir is refused on a TEE" "state-dir applies to the emulated OS only" \
    openssl dgst -sha256 -sign "$VX;state-dir=/tmp" $P -out "$W/x.sig" "$W/msg"

# The largest message a request takes beside this key set, as the
# refusal of a larger one names it, signs (the signature is the one
# OpenSSL makes with the plain key); one byte more does not.
head -c 9000 /dev/zero | tr '\0' m >"$W/big"
refuse "a message over the request is refused" "fit one request" \
    openssl dgst -sha256 -sign "$VX" $P -out "$W/x.sig" "$W/big"
max=$(sed -n 's/.* at most \([0-9]*\) bytes fit one request.*/\1/p' "$W/err" | head -n 1)
openssl pkey -inform DER -in "$src/zem/vx_key.der" -out "$W/vx_key.pem" 2>/dev/null
if [ -n "$max" ] && head -c "$max" "$W/big" >"$W/max" &&
    openssl dgst -sha256 -sign "$VX" $P -out "$W/max.sig" "$W/max" 2>"$W/err" &&
    openssl dgst -sha256 -sign "$W/vx_key.pem" -out "$W/max_key.sig" "$W/max" 2>>"$W/err" &&
    cmp -s "$W/max.sig" "$W/max_key.sig"; then
    ok "the largest message ($max bytes) signs"
else
    bad "the largest message (${max:-?} bytes) signs" "$(head -c 400 "$W/err" | tr '\n' ' ')"
fi
if [ -n "$max" ]; then
    head -c "$((max + 1))" "$W/big" >"$W/max1"
    refuse "one byte more is refused" "fit one request" \
        openssl dgst -sha256 -sign "$VX" $P -out "$W/x.sig" "$W/max1"
fi

# The 32-bit build of the production image answers the same.
if [ -f "$IMAGES/production-arm32/$UUID.ta" ]; then
    step "install the 32-bit production image" install_image production-arm32
    step "dgst -sha256 -sign with the 32-bit TA" openssl dgst -sha256 -sign "$VX" $P -out "$W/vx32.sig" "$W/msg"
    step "the 32-bit TA's signature is the same" cmp "$W/vx32.sig" "$W/vx.sig"
    step "reinstall the production image" install_image production
fi

# Whole processes, interleaved so that drift hits all three alike.
i=0
while [ "$i" -lt "$RUNS" ]; do
    t0=$(now_ms)
    openssl dgst -sha256 -sign "$VX" $P -out "$W/t1.sig" "$W/msg" 2>>"$W/time.err"
    t1=$(now_ms)
    $V sign --key vx --keyset "$src/zem.keyset" --in "$W/msg" --out "$W/t2.sig" 2>>"$W/time.err"
    t2=$(now_ms)
    openssl dgst -sha256 -sign "$W/vx_key.pem" -out "$W/t3.sig" "$W/msg" 2>>"$W/time.err"
    t3=$(now_ms)
    echo "VEXIR-PROVIDER-TIME openssl-dgst-sign-provider ms=$((t1 - t0))"
    echo "VEXIR-PROVIDER-TIME vexirctl-sign ms=$((t2 - t1))"
    echo "VEXIR-PROVIDER-TIME openssl-dgst-sign-key-file ms=$((t3 - t2))"
    i=$((i + 1))
done
if cmp -s "$W/t1.sig" "$W/vx.sig" && cmp -s "$W/t2.sig" "$W/vx.sig" && cmp -s "$W/t3.sig" "$W/vx.sig"; then
    ok "the timed runs signed alike, the key file's signature too"
else
    bad "the timed runs signed alike, the key file's signature too" "$(head -c 400 "$W/time.err" | tr '\n' ' ')"
fi

emit msg "$W/msg"
for f in vx.sig sd.sig req.pem self.pem msg.cms store_vx.pem; do
    [ -f "$W/$f" ] && emit "$f" "$W/$f"
done
for f in sd.der sm0.der sm1.der zem/vx.der zem/drk.der; do
    emit "${f#zem/}" "$src/$f"
done

echo "provider: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
