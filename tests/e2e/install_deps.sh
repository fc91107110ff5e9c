#!/usr/bin/env bash
# scripts/install-deps against a made-up multi-arch dpkg database (fake
# dpkg, dpkg-query, apt-get and sudo first on PATH): a package counts only
# when installed for the host's architecture (or all), and the package
# manager is never called when nothing is missing.
# Usage: install_deps.sh BIN_DIR
set -u
source "$(dirname "$0")/expect_lib.bash"
DEPS=$(cd "$(dirname "$0")/../.." && pwd)/scripts/install-deps
F=$T/fake
mkdir -p "$F"
# dpkg-query -W -f FORMAT NAME...: for each name, a not-installed arm64
# line, then the amd64 host's installed one, unless $T/db has NAME|ARCH|STATUS
# lines for it; then $T/pad filler lines of a foreign architecture, as a
# host with many of them would print.
cat >"$F/dpkg-query.py" <<'EOF'
import os, sys
T = os.environ["FAKE_T"]
open(T + "/queries", "a").write(" ".join(sys.argv[1:]) + "\n")
args, fmt, names = iter(sys.argv[1:]), "", []
for a in args:
    if a.startswith("--showformat=") or a.startswith("-f="): fmt = a.split("=", 1)[1]
    elif a in ("-f", "--showformat"): fmt = next(args)
    elif not a.startswith("-"): names.append(a)
db = {}
for l in open(T + "/db").read().split("\n"):
    if l: n, a, s = l.split("|"); db.setdefault(n, []).append((a, s))
pad = int(open(T + "/pad").read())
fmt = fmt.encode().decode("unicode_escape")
def line(n, a, s):
    abbrev = "ii " if s == "install ok installed" else "un "
    return (fmt.replace("${Package}", n).replace("${Architecture}", a).replace("${Status}", s)
            .replace("${db:Status-Abbrev}", abbrev))
rows = []
for q in names:
    n, _, want = q.partition(":")
    for a, s in db.get(n, [("arm64", "unknown ok not-installed"), ("amd64", "install ok installed")]):
        if not want or want == a: rows.append(line(n, a, s))
    rows += [line(n, "arm64", "unknown ok not-installed")] * pad
sys.stdout.write("".join(rows))
EOF
# Written by cat, which like dpkg-query dies of SIGPIPE when its reader
# has stopped reading.
printf '#!/bin/sh\npython3 "$0.py" "$@" >"$FAKE_T/answer" && exec cat "$FAKE_T/answer"\n' >"$F/dpkg-query"
printf '#!/bin/sh\n[ "$1" = --print-architecture ] && echo amd64\n' >"$F/dpkg"
printf '#!/bin/sh\necho "$*" >>"$FAKE_T/apt"\n' >"$F/apt-get"
printf '#!/bin/sh\nexec "$@"\n' >"$F/sudo"
chmod +x "$F"/*
export FAKE_T=$T

# case | db lines (NAME|ARCH|STATUS, ; between) | filler lines | packages apt-get must install
while IFS='#' read -r what db pad want; do
    tr ';' '\n' <<<"$db" >"$T/db"
    echo "$pad" >"$T/pad"
    rm -f "$T/apt" "$T/queries"
    expect_rc 0 "$what" -- env PATH="$F:$PATH" "$DEPS"
    got=$( [[ -e $T/apt ]] && grep '^install' "$T/apt" | tr ' ' '\n' | grep -v -e '^-' -e = | grep -vx install | sort | xargs)
    [[ $got == "$want" ]] || fail "$what: apt-get installed '$got', want '$want'"
    [[ -n $want || ! -e $T/apt ]] || fail "$what: the package manager ran: $(cat "$T/apt")"
    dup=$(tr ' ' '\n' <"$T/queries" | grep -v -e '^-' -e '|' -e '^$' | sort | uniq -d | xargs)
    [[ -z $dup ]] || fail "$what: packages queried more than once: $dup"
done <<'EOF'
everything present for the host, absent for arm64##0#
a long answer for each name##20000#
an all package#ca-certificates|all|install ok installed#0#
present only for arm64#libssl-dev|arm64|install ok installed;libssl-dev|amd64|unknown ok not-installed#0#libssl-dev
not known at all#cmake|amd64|unknown ok not-installed;libb64-dev|amd64|deinstall ok config-files#0#cmake libb64-dev
EOF

[[ $fails -eq 0 ]] || { echo "install_deps: $fails failure(s)" >&2; exit 1; }
echo "install_deps: ok"
