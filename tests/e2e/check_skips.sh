#!/usr/bin/env bash
# scripts/check-skips on made-up ctest runs: an unlisted skip fails and is
# named, a listed one passes only in the configuration it is listed for,
# and a run or list it cannot trust is an error. Usage: check_skips.sh BIN_DIR
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
CHECK=$HERE/../../scripts/check-skips
ALLOWED=$HERE/../allowed-skips.txt
source "$HERE/expect_lib.bash"

# One ctest log entry as ctest writes it; SKIP marks a googletest skip.
entry() {
    local name=$1 outcome=$2
    printf '1/2 Testing: %s\n1/2 Test: %s\nCommand: "t" "--gtest_filter=%s"\n' "$name" "$name" "$name"
    printf '"%s" start time: Dec 21 02:00 UTC\nOutput:\n%s\n' "$name" "$(printf -- '-%.0s' {1..58})"
    if [[ $outcome == SKIP ]]; then
        printf '[ RUN      ] %s\nt.cpp:57: Skipped\nno widget here\n\n[  SKIPPED ] %s (0 ms)\n' "$name" "$name"
        printf '<end of output>\nTest time =   0.01 sec\n----\nTest Pass Reason:\n'
        printf 'Skip regular expression found in output. Regex=[\\[  SKIPPED \\]]\n'
    else
        printf '[ RUN      ] %s\n[       OK ] %s (0 ms)\n<end of output>\n' "$name" "$name"
        printf 'Test time =   0.01 sec\n----\nTest Passed.\n'
    fi
    printf '"%s" end time: Dec 21 02:00 UTC\n"%s" time elapsed: 00:00:00\n----\n\n' "$name" "$name"
}
# build DIR CACHE-LINES... ; then the log entries on stdin
build() {
    local dir=$T/$1; shift
    mkdir -p "$dir/Testing/Temporary"
    printf '%s\n' "CMAKE_BUILD_TYPE:STRING=RelWithDebInfo" "$@" >"$dir/CMakeCache.txt"
    { echo "Start testing: Dec 21 02:00 UTC"; cat; echo "End testing: Dec 21 02:01 UTC"; } \
        >"$dir/Testing/Temporary/LastTest.log"
}

stack=StackDepthTest.EveryCommandStaysWithinTheDeclaredStack
{ entry Digest.Sha1 PASS; entry ClientApi.ZemKeySetGettersVerifyAndSign SKIP; } | build native
{ entry Digest.Sha1 PASS; entry "$stack" SKIP; } | build native-stack
{ entry Digest.Sha1 PASS; entry "$stack" SKIP; } | build asan-stack "VEXIR_SANITIZE:BOOL=ON"
{ entry Digest.Sha1 PASS; entry "$stack" PASS; } | build clean

expect_rc 1 "unlisted skip" -- "$CHECK" "$T/native" "$ALLOWED"
grep -q 'ClientApi.ZemKeySetGettersVerifyAndSign: no widget here' "$T/err" ||
    fail "unlisted skip not named with its reason: $(cat "$T/err")"
expect_rc 1 "stack skip in a native build" -- "$CHECK" "$T/native-stack" "$ALLOWED"
grep -q "$stack" "$T/err" || fail "stack skip not named: $(cat "$T/err")"
expect_rc 0 "stack skip in a sanitizer build" -- "$CHECK" "$T/asan-stack" "$ALLOWED"
expect_rc 0 "no skips" -- "$CHECK" "$T/clean" "$ALLOWED"
expect_rc 0 "the list next to the script by default" -- "$CHECK" "$T/asan-stack"

# Globs, and a configuration of several words that must all hold.
printf 'ClientApi.*  sanitize,native  tool missing\n' >"$T/glob.txt"
expect_rc 1 "glob for another configuration" -- "$CHECK" "$T/native" "$T/glob.txt"
printf 'ClientApi.*  any,native  tool missing\n' >"$T/glob.txt"
expect_rc 0 "glob" -- "$CHECK" "$T/native" "$T/glob.txt"

# What it cannot trust: no run, an unfinished run, a line without a reason,
# a configuration it does not know.
expect_rc 2 "no ctest run" -- "$CHECK" "$T/nowhere" "$ALLOWED"
sed -i '/^End testing/d' "$T/clean/Testing/Temporary/LastTest.log"
expect_rc 2 "unfinished run" -- "$CHECK" "$T/clean" "$ALLOWED"
printf 'ClientApi.*  native\n' >"$T/bad.txt"
expect_rc 2 "entry without a reason" -- "$CHECK" "$T/native" "$T/bad.txt"
printf 'ClientApi.*  asan  tool missing\n' >"$T/bad.txt"
expect_rc 2 "unknown configuration" -- "$CHECK" "$T/native" "$T/bad.txt"

[[ $fails -eq 0 ]] || { echo "$fails check(s) failed" >&2; exit 1; }
echo "check-skips: all cases behave"
