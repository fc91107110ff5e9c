#!/usr/bin/env bash
# The scripting example of docs/vexirctl.md, run as written with the
# build's tools on PATH, in an empty directory and on a scratch state
# directory in place of /var/lib/dut42: it must end with exit 0 and print
# the validity line and the SD certificate's expiry.
# Usage: doc_scripting_example.sh BIN_DIR
set -u
BIN=$(cd "${1:?usage: doc_scripting_example.sh BIN_DIR}" && pwd)
source "$(dirname "$0")/expect_lib.bash"
DOC=$(cd "$(dirname "$0")/../.." && pwd)/docs/vexirctl.md
command -v jq >/dev/null || { echo "doc_scripting_example: the example needs jq (scripts/install-deps)" >&2; exit 1; }

# The first code block after the heading.
awk '/^## Scripting example/ { on = 1; next }
     on && /^```/ { if (inside) exit; inside = 1; next }
     inside' "$DOC" >"$T/example.sh"
grep -q 'vexir-testca issue' "$T/example.sh" || fail "the example lacks the step that issues the certificates"
grep -q '/var/lib/dut42' "$T/example.sh" || fail "the example's state directory moved: update this test"
sed -i "s|/var/lib/dut42|$T/dut42|g" "$T/example.sh"

mkdir "$T/work"
(cd "$T/work" && PATH=$BIN:$PATH bash "$T/example.sh" >"$T/out" 2>"$T/err")
rc=$?
[[ $rc -eq 0 ]] || fail "the example exits $rc: $(tail -3 "$T/err")"
[[ $(wc -l <"$T/out") -eq 2 && $(head -1 "$T/out") == "valid at "* && $(tail -1 "$T/out") == 2032-01-01T00:00:00Z ]] ||
    fail "the example printed: $(head -3 "$T/out")"
[[ -s $T/work/dut42.keyset && -s $T/work/certs/sd.der ]] || fail "the example's files are missing"

if [[ $fails -ne 0 ]]; then echo "doc_scripting_example: $fails failure(s)" >&2; exit 1; fi
echo "doc_scripting_example: ok"
