#!/usr/bin/env bash
# scripts/demo: every step passes on the real binaries; a command that is
# not built yet is skipped (with the steps that need it) without failing
# the demo; a step that misbehaves fails it.
set -u
BIN=${1:?usage: cli_demo.sh BIN_DIR}
BIN=$(cd "$BIN" && pwd)
DEMO=$(cd "$(dirname "$0")/../.." && pwd)/scripts/demo
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
fails=0
fail() { echo "FAIL: $*" >&2; fails=$((fails + 1)); }

"$DEMO" "$BIN" >"$T/real" 2>&1 || fail "demo on the real binaries exits non-zero: $(grep -A3 FAILED "$T/real")"
grep -q ' 0 skipped, 0 failed' "$T/real" || fail "demo summary: $(tail -1 "$T/real")"

# A bin dir whose vexirctl behaves like a TA without CMD_GEN_SD_KEY.
mkdir -p "$T/nokey"
ln -s "$BIN/vexir-testca" "$T/nokey/vexir-testca"
cat >"$T/nokey/vexirctl" <<WRAP
#!/usr/bin/env bash
for a in "\$@"; do
    if [[ \$a == gen-key ]]; then echo "vexirctl gen-key: CMD_GEN_SD_KEY: not built yet" >&2; exit 1; fi
done
exec "$BIN/vexirctl" "\$@"
WRAP
chmod +x "$T/nokey/vexirctl"
"$DEMO" "$T/nokey" >"$T/nokey.out" 2>&1 || fail "a missing command fails the demo: $(tail -3 "$T/nokey.out")"
grep -q 'generate the SD key pair.*skipped (not built yet)' "$T/nokey.out" || fail "gen-key not reported as not built yet"
grep -q 'store the chain with the key.*skipped (needs step 8)' "$T/nokey.out" || fail "store-certs not skipped for want of gen-key"
grep -q 'verify now (verify zem).*ok' "$T/nokey.out" || fail "independent steps did not run"

# A bin dir whose vexirctl reports a wrong PCR value.
mkdir -p "$T/wrong"
ln -s "$BIN/vexir-testca" "$T/wrong/vexir-testca"
cat >"$T/wrong/vexirctl" <<WRAP
#!/usr/bin/env bash
for a in "\$@"; do
    if [[ \$a == extend ]]; then "$BIN/vexirctl" "\$@" >/dev/null || exit; echo 0123; exit 0; fi
done
exec "$BIN/vexirctl" "\$@"
WRAP
chmod +x "$T/wrong/vexirctl"
if "$DEMO" "$T/wrong" >"$T/wrong.out" 2>&1; then fail "a wrong PCR value did not fail the demo"; fi

if [[ $fails -ne 0 ]]; then echo "cli_demo: $fails failure(s)" >&2; exit 1; fi
echo "cli_demo: ok"
