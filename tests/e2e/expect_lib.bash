# Helpers of the end-to-end scripts that count failures and report them at
# the end (sourced, not run): a scratch directory $T removed on exit,
# fail, expect_rc and bounded.
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
fails=0
fail() { echo "FAIL: $*" >&2; fails=$((fails + 1)); }
# expect_rc WANT DESCRIPTION -- command... (its output left in $T/out, $T/err)
expect_rc() {
    local want=$1 what=$2; shift 3
    "$@" >"$T/out" 2>"$T/err"
    local rc=$?
    [[ $rc -eq $want ]] || fail "$what: exit $rc, want $want; stderr: $(cat "$T/err")"
}
# The longest one child of a script may run: far above what a tool takes
# under qemu-user or valgrind (VEXIR_TEST_TIME_SCALE), so that reaching it
# means the child hangs.
CHILD_LIMIT=$((300 * ${VEXIR_TEST_TIME_SCALE:-1}))
# bounded command...: the command, stopped once it has run CHILD_LIMIT
# seconds; then it says so on stderr and its status is 124 (137 if it had
# to be killed). For anything a script waits on: a background job, a
# reader or writer of a FIFO.
bounded() {
    timeout -k 10 "$CHILD_LIMIT" "$@"
    local rc=$?
    if [[ $rc -eq 124 || $rc -eq 137 ]]; then
        echo "${1##*/}: still running after ${CHILD_LIMIT}s, stopped" >&2
    fi
    return $rc
}
