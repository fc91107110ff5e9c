# Helpers the guest's case scripts share (sourced, busybox sh).

# Milliseconds from some fixed point: date's nanoseconds where it has them,
# else the kernel's uptime (busybox's date counts whole seconds only).
now_ms() {
    t=$(date +%s%N 2>/dev/null)
    case $t in
    *[!0-9]* | '')
        read -r up _ </proc/uptime
        echo $((${up%.*} * 1000 + 1${up#*.}0 - 1000))
        ;;
    *) echo $((t / 1000000)) ;;
    esac
}

# The TA status a vexirctl message names, or "-" when it names none.
status_of() {
    s=$(sed -n 's/.*status 0x[0-9A-Fa-f]* (\(-\{0,1\}[0-9]*\)).*/\1/p' "$1" | head -n 1)
    echo "${s:--}"
}
