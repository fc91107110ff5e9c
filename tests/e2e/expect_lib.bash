# Helpers of the end-to-end scripts that count failures and report them at
# the end (sourced, not run): a scratch directory $T removed on exit,
# fail, and expect_rc.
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
