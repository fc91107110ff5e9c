#!/usr/bin/env bash
# The `vexir` OpenSSL provider driven by the real openssl binary on an
# emulated device, every result checked by OpenSSL alone (the default
# provider and the certificates the test PKI issued): dgst and pkeyutl
# signatures, pkey, a CSR and a self-signed certificate, CMS, TLS 1.2
# client authentication, and the refusals a user meets, each with its
# reason and nothing changed on the device.
set -u
BIN=${1:?usage: openssl_provider.sh BIN_DIR}
MODS=$(cd "$BIN/../lib/ossl-modules" 2>/dev/null && pwd)
if [[ -z $MODS || ! -e $MODS/vexir.so ]] || ! command -v openssl >/dev/null; then
    echo "[  SKIPPED ] no provider module or openssl here"; exit 0
fi
# shellcheck source=expect_lib.bash
source "$(dirname "$0")/expect_lib.bash"
P=(-provider-path "$MODS" -provider vexir -provider default)
if ! openssl list -providers "${P[@]}" >"$T/list" 2>&1; then
    # A cross build's module is not for this machine's openssl.
    echo "[  SKIPPED ] this openssl cannot load the module: $(head -1 "$T/list")"; exit 0
fi
bounded() { timeout 60 "$@"; }

export VEXIR_STATE_DIR=$T/state
V=("$BIN/vexirctl" --log none)
"${V[@]}" tee integrity-flag --set 0 >/dev/null 2>&1 || { echo "FAIL: no device"; exit 1; }
"${V[@]}" gen-key --pub-out "$T/sd_pub.der" --keyset-out "$T/fresh.keyset" >/dev/null 2>&1
cp "$T/fresh.keyset" "$T/vexir.keyset"
"$BIN/vexir-testca" issue --pub "$T/sd_pub.der" --out-dir "$T/certs" >/dev/null 2>&1
"${V[@]}" store-certs --keyset "$T/vexir.keyset" --certs-dir "$T/certs" >/dev/null 2>&1
"$BIN/vexir-testca" zem --out-dir "$T/zem" >/dev/null 2>&1
"${V[@]}" tee wrap --tid 00000000000000000000000000000046 --in "$T/zem/zem.blob" --out "$T/zem.keyset" \
    >/dev/null 2>&1
"${V[@]}" tee wrap --tid 0102030405060708090a0b0c0d0e0f10 --in "$T/zem/zem.blob" --out "$T/foreign.keyset" \
    >/dev/null 2>&1
for c in zem/vx zem/drk certs/sd certs/sm0 certs/sm1; do
    openssl x509 -inform DER -in "$T/$c.der" -out "$T/$c.pem" || fail "test PKI: $c"
done
openssl x509 -in "$T/zem/vx.pem" -pubkey -noout >"$T/vx_pub.pem"
openssl x509 -in "$T/certs/sd.pem" -pubkey -noout >"$T/sd_pub.pem"
VX="vexir:keyset=$T/zem.keyset;key=vx"
SD="vexir:keyset=$T/vexir.keyset;key=sd"
before=$(cd "$T" && sha256sum state/* ./*.keyset)
printf 'a manifest to sign\n' >"$T/msg"

# Signatures, verified with the certificates' keys.
expect_rc 0 "dgst -sha256 -sign with the VX key" -- \
    bounded openssl dgst -sha256 -sign "$VX" "${P[@]}" -out "$T/vx.sig" "$T/msg"
expect_rc 0 "the VX signature verifies" -- openssl dgst -sha256 -verify "$T/vx_pub.pem" -signature "$T/vx.sig" "$T/msg"
expect_rc 0 "pkeyutl -sign -rawin with the VX key" -- \
    bounded openssl pkeyutl -sign -rawin -digest sha256 -inkey "$VX" "${P[@]}" -in "$T/msg" -out "$T/vx2.sig"
cmp -s "$T/vx.sig" "$T/vx2.sig" || fail "pkeyutl and dgst give different PKCS#1 v1.5 signatures"
expect_rc 0 "dgst -sha1 -sign with the SD key" -- \
    bounded openssl dgst -sha1 -sign "$SD" "${P[@]}" -out "$T/sd.sig" "$T/msg"
expect_rc 0 "the SD signature verifies" -- openssl dgst -sha1 -verify "$T/sd_pub.pem" -signature "$T/sd.sig" "$T/msg"

# Loaded by a configuration file (docs/openssl.md's), no -provider options.
cat >"$T/openssl.cnf" <<'CNF'
openssl_conf = openssl_init
[openssl_init]
providers = providers
[providers]
vexir = vexir_sect
default = default_sect
[vexir_sect]
activate = 1
[default_sect]
activate = 1
CNF
expect_rc 0 "dgst -sign with the providers from openssl.cnf" -- env OPENSSL_CONF="$T/openssl.cnf" \
    OPENSSL_MODULES="$MODS" timeout 60 openssl dgst -sha256 -sign "$VX" -out "$T/vx3.sig" "$T/msg"
cmp -s "$T/vx.sig" "$T/vx3.sig" || fail "the configured provider signed differently"

# The key as OpenSSL shows it: the certificate's public key, no private number.
bounded openssl pkey -in "$VX" "${P[@]}" -pubout -out "$T/pub_from_uri.pem" 2>"$T/err" || fail "pkey -pubout: $(cat "$T/err")"
cmp -s "$T/pub_from_uri.pem" "$T/vx_pub.pem" || fail "pkey -pubout differs from the VX certificate's key"
bounded openssl pkey -in "$VX" "${P[@]}" -text -noout >"$T/text" 2>&1 || fail "pkey -text: $(cat "$T/text")"
grep -q "^Modulus:" "$T/text" && grep -q "held by the VEXIR TA" "$T/text" || fail "pkey -text: $(cat "$T/text")"
grep -Eqi "privateExponent|prime1|exponent1|coefficient" "$T/text" && fail "pkey -text shows a private number"

# A CSR and a self-signed certificate, checked by OpenSSL.
expect_rc 0 "req -new" -- bounded openssl req -new -key "$VX" "${P[@]}" -subj "/CN=device-0001/O=VEXIR" -out "$T/req.pem"
expect_rc 0 "the CSR's self-signature verifies" -- openssl req -in "$T/req.pem" -verify -noout
openssl req -in "$T/req.pem" -noout -text | grep -q "sha256WithRSAEncryption" || fail "CSR not signed with SHA-256"
expect_rc 0 "req -x509" -- \
    bounded openssl req -new -x509 -days 1 -key "$SD" "${P[@]}" -subj "/CN=device-0001" -out "$T/self.pem"
expect_rc 0 "the self-signed certificate verifies" -- openssl verify -CAfile "$T/self.pem" "$T/self.pem"

# CMS, verified against the test PKI.
expect_rc 0 "cms -sign with the VX key" -- bounded openssl cms -sign -nodetach -binary -signer "$T/zem/vx.pem" \
    -inkey "$VX" -md sha256 "${P[@]}" -in "$T/msg" -outform DER -out "$T/msg.cms"
expect_rc 0 "the CMS signature verifies" -- openssl cms -verify -binary -inform DER -in "$T/msg.cms" \
    -CAfile "$T/zem/drk.pem" -purpose any -out "$T/msg.out"
cmp -s "$T/msg" "$T/msg.out" || fail "cms -verify gave other content back"
cat "$T/certs/sm1.pem" "$T/certs/sm0.pem" >"$T/sd_chain.pem"
openssl x509 -inform DER -in "$(dirname "$0")/../data/pki/rur_root_test.der" -out "$T/root.pem"
expect_rc 0 "cms -sign with the SD key" -- bounded openssl cms -sign -nodetach -binary -signer "$T/certs/sd.pem" \
    -certfile "$T/sd_chain.pem" -inkey "$SD" -md sha1 "${P[@]}" -in "$T/msg" -outform DER -out "$T/sd.cms"
expect_rc 0 "the SD CMS signature verifies to the test root" -- openssl cms -verify -binary -inform DER \
    -in "$T/sd.cms" -CAfile "$T/root.pem" -purpose any -out /dev/null

# TLS 1.2 client authentication with the VX key against s_server -Verify.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$T/srv.key" -out "$T/srv.pem" -subj /CN=localhost -days 1 \
    2>/dev/null
tls() {  # tls OUT CLIENT-OPTIONS...: one s_server connection; its status page lands in OUT
    local out=$1; shift
    local port
    for _ in 1 2 3 4 5; do
        port=$((20000 + RANDOM % 30000))
        timeout 60 openssl s_server -accept "127.0.0.1:$port" -cert "$T/srv.pem" -key "$T/srv.key" -Verify 1 \
            -CAfile "$T/zem/drk.pem" -verify_return_error -naccept 1 -www "${SRV_EXTRA[@]}" \
            >"$T/srv.log" 2>&1 </dev/null &
        local spid=$!
        for _ in $(seq 50); do
            grep -q ACCEPT "$T/srv.log" 2>/dev/null && break
            kill -0 $spid 2>/dev/null || break
            sleep 0.1
        done
        if grep -q ACCEPT "$T/srv.log"; then
            printf 'GET / HTTP/1.0\r\n\r\n' | timeout 60 openssl s_client -connect "127.0.0.1:$port" "${P[@]}" \
                -cert "$T/zem/vx.pem" -key "$VX" -CAfile "$T/srv.pem" -ign_eof "$@" >"$out" 2>&1
            local rc=$?
            kill $spid 2>/dev/null
            wait $spid 2>/dev/null
            return $rc
        fi
        kill $spid 2>/dev/null
        wait $spid 2>/dev/null
    done
    echo "no port for s_server" >"$out"
    return 1
}
SRV_EXTRA=(-tls1_2)
tls "$T/tls12" -tls1_2 -client_sigalgs RSA+SHA256 || fail "TLS 1.2 client authentication: $(tail -5 "$T/tls12")"
grep -q "Verify return code: 0 (ok)" "$T/tls12" && grep -q "Client certificate" "$T/tls12" ||
    fail "the server did not verify the client's certificate: $(grep -i verif "$T/tls12")"
# Offered PSS first (OpenSSL's default list), the handshake stops with the reason.
tls "$T/tls12pss" -tls1_2 && fail "TLS 1.2 with PSS offered first succeeded"
grep -q "RSASSA-PKCS1-v1_5 only" "$T/tls12pss" || fail "TLS 1.2 PSS refusal without its reason: $(tail -3 "$T/tls12pss")"
SRV_EXTRA=(-tls1_3)
tls "$T/tls13" -tls1_3 && fail "TLS 1.3 client authentication succeeded without RSA-PSS"
grep -q "TLS 1.3 needs RSA-PSS" "$T/tls13" || fail "TLS 1.3 refusal without its reason: $(tail -3 "$T/tls13")"

# Refusals: each says why, in the provider's words.
refuse() {  # refuse WHAT EXPECTED-TEXT openssl-args...
    local what=$1 want=$2; shift 2
    if bounded openssl "$@" >"$T/out" 2>"$T/err"; then
        fail "$what: succeeded"
    elif ! grep -qF -- "$want" "$T/err"; then
        fail "$what: no \"$want\" in: $(cat "$T/err")"
    fi
}
sign_with() { echo dgst -sha256 -sign "$1" "${P[@]}" -out "$T/x.sig" "$T/msg"; }
# shellcheck disable=SC2046
{
refuse "URI without keyset" "keyset is missing" $(sign_with "vexir:key=vx")
refuse "URI without key" "key is missing" $(sign_with "vexir:keyset=$T/zem.keyset")
refuse "unknown key name" "key=sd (a VEXIR key set) or key=vx" $(sign_with "vexir:keyset=$T/zem.keyset;key=pk")
refuse "unknown attribute" "unknown attribute \"pin\"" $(sign_with "vexir:keyset=$T/zem.keyset;key=vx;pin=1")
refuse "repeated attribute" "repeated attribute \"key\"" $(sign_with "vexir:keyset=$T/zem.keyset;key=vx;key=sd")
refuse "bad escape" "badly escaped" $(sign_with "vexir:keyset=%zz;key=vx")
refuse "missing key set" "No such file or directory" $(sign_with "vexir:keyset=$T/none.keyset;key=vx")
refuse "a device file as key set" "not a regular file" $(sign_with "vexir:keyset=/dev/zero;key=vx")
refuse "a ZEM set named as sd" "is a ZEM key set: name it with key=vx" $(sign_with "vexir:keyset=$T/zem.keyset;key=sd")
refuse "a VEXIR set named as vx" "is a VEXIR key set: name it with key=sd" $(sign_with "vexir:keyset=$T/vexir.keyset;key=vx")
refuse "a set without certificates" "no certificates yet" $(sign_with "vexir:keyset=$T/fresh.keyset;key=sd")
refuse "a set for another TID" "wrapped for another TA" $(sign_with "vexir:keyset=$T/foreign.keyset;key=vx")
refuse "a state directory with no device" "no device at $T/nodev" \
    $(sign_with "vexir:keyset=$T/zem.keyset;key=vx;state-dir=$T/nodev")
}
[[ -e $T/nodev ]] && fail "naming a missing state directory made a device there"
refuse "SHA-256 with the SD key" "signs with SHA-1 only" dgst -sha256 -sign "$SD" "${P[@]}" -out "$T/x.sig" "$T/msg"
refuse "a pre-hashed digest" "cannot sign a digest computed outside it" \
    pkeyutl -sign -inkey "$VX" "${P[@]}" -in "$T/msg" -out "$T/x.sig"
refuse "PSS padding" "RSASSA-PKCS1-v1_5 only" \
    dgst -sha256 -sign "$VX" -sigopt rsa_padding_mode:pss "${P[@]}" -out "$T/x.sig" "$T/msg"
head -c 9000 /dev/zero >"$T/big"
refuse "a message over the request" "at most" dgst -sha256 -sign "$VX" "${P[@]}" -out "$T/x.sig" "$T/big"

# Several processes at once, each signature good.
for i in 1 2 3 4; do
    (bounded openssl dgst -sha256 -sign "$VX" "${P[@]}" -out "$T/par$i.sig" "$T/msg" &&
        openssl dgst -sha256 -verify "$T/vx_pub.pem" -signature "$T/par$i.sig" "$T/msg" >/dev/null) >"$T/par$i.log" 2>&1 &
done
for i in 1 2 3 4; do wait -n || fail "a parallel signature failed: $(cat "$T"/par*.log)"; done

# Nothing changed on the device or in the key sets, and no device host is left.
after=$(cd "$T" && sha256sum state/* ./*.keyset)
[[ $before == "$after" ]] || fail "the device's state or a key set changed"
pgrep -f "$MODS/vexir-device-host" >/dev/null && fail "a device host outlived its openssl"

[[ $fails -eq 0 ]] && echo "openssl provider: all cases passed"
exit $((fails > 0))
