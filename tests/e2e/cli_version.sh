#!/usr/bin/env bash
# --version of both tools: the release from the project definition, and the
# TA version as the TA itself announces it (read through `info`).
set -u
BIN=${1:?usage: cli_version.sh BIN_DIR}
SRC=$(cd "$(dirname "$0")/../.." && pwd)
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
fail=0
release=$(sed -n 's/^project(vexir VERSION \([0-9.]*\).*/\1/p' "$SRC/CMakeLists.txt")
[[ -n $release ]] || { echo "FAIL: no release in CMakeLists.txt"; exit 1; }

# The TA's own announcement, from a command on a fresh device.
"$BIN/vexirctl" --state-dir "$T/dev" pcr extend --fresh --pcr "$T/pcr" --text x >/dev/null 2>&1
ta=$("$BIN/vexirctl" --state-dir "$T/dev" --format json info | sed -n 's/.*"ta_version": *"\([^"]*\)".*/\1/p')
[[ -n $ta ]] || { echo "FAIL: info reports no TA version"; exit 1; }

for tool in vexirctl vexir-testca; do
  out=$("$BIN/$tool" --version 2>"$T/err"); rc=$?
  first=${out%%$'\n'*} second=${out#*$'\n'}
  [[ $rc -eq 0 ]] || { echo "FAIL: $tool --version exit $rc"; fail=1; }
  [[ -s $T/err ]] && { echo "FAIL: $tool --version wrote to stderr: $(cat "$T/err")"; fail=1; }
  [[ $first == "$tool $release" ]] || { echo "FAIL: $tool --version first line '$first', want '$tool $release'"; fail=1; }
  [[ $second == *"TA $ta "* ]] || { echo "FAIL: $tool --version: '$second' does not name TA $ta"; fail=1; }
done
# No device is needed, and none is made.
"$BIN/vexirctl" --state-dir "$T/none" --version >/dev/null 2>&1 || { echo "FAIL: --version needs a device"; fail=1; }
[[ -e $T/none ]] && { echo "FAIL: --version made a device"; fail=1; }
[[ $fail -eq 0 ]] && echo "ok: --version of both tools ($release, TA $ta)"
exit $fail
