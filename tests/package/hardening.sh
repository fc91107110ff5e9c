#!/usr/bin/env bash
# The installed tools carry the hardening of Debian packages, and an
# installation made under umask 077 is still usable by everyone:
#  - vexirctl and vexir-testca, as built and as installed: PIE (ELF type
#    DYN), BIND_NOW, a GNU_RELRO segment, the stack protector's
#    __stack_chk_fail imported and, when FORTIFIED is 1, fortified *_chk
#    functions; a small program built without any of it must fail each
#    check, so that a check that cannot fail is caught too;
#  - every installed directory 0755, the programs 0755, other files 0644.
# Usage: hardening.sh BUILD_DIR FORTIFIED C_COMPILER
set -u
BUILD=${1:?usage: hardening.sh BUILD_DIR FORTIFIED C_COMPILER}
FORTIFIED=${2:?} CC=${3:?}
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
fail=0
bad() { echo "FAIL: $*"; fail=1; }

# missing ELF [FORTIFIED]: the names of the hardening features ELF lacks.
missing() {
    local elf=$1 fortified=${2:-0} dyn syms
    readelf -hW "$elf" | grep -qE '^ *Type: +DYN' || echo PIE
    dyn=$(readelf -dW "$elf")
    grep -qE '\(BIND_NOW\)|\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*\bNOW\b' <<<"$dyn" || echo BIND_NOW
    readelf -lW "$elf" | grep -q GNU_RELRO || echo RELRO
    syms=$(readelf --dyn-syms -W "$elf")
    grep -qE ' UND __stack_chk_fail(@|$)' <<<"$syms" || echo stack-protector
    if [[ $fortified -eq 1 ]]; then
        grep -qE ' UND __[a-z0-9_]+_chk(@|$)' <<<"$syms" || echo fortify
    fi
}

# The control: every check must see that it is missing here.
cat >"$T/weak.c" <<'C'
#include <stdio.h>
#include <string.h>
int main(int argc, char **argv) {
    char buf[64];
    strcpy(buf, argv[argc - 1]);
    printf("%s\n", buf);
    return 0;
}
C
if "$CC" -O2 -U_FORTIFY_SOURCE -fno-stack-protector -fno-pie -no-pie -Wl,-z,norelro -Wl,-z,lazy \
        "$T/weak.c" -o "$T/weak" 2>"$T/cc.log"; then
    got=$(missing "$T/weak" 1 | tr '\n' ' ')
    [[ $got == "PIE BIND_NOW RELRO stack-protector fortify " ]] ||
        bad "an unhardened program is reported as missing only: '$got'"
else
    bad "cannot build the unhardened control: $(cat "$T/cc.log")"
fi

check() {  # check ELF
    local lacks
    lacks=$(missing "$1" "$FORTIFIED" | tr '\n' ' ')
    if [[ -n $lacks ]]; then bad "$1 lacks: $lacks"; else echo "ok: $1 is hardened"; fi
}
for tool in vexirctl vexir-testca; do check "$BUILD/bin/$tool"; done

# An installation under umask 077, into a prefix it creates.
P=$T/prefix
(umask 077 && cmake --install "$BUILD" --prefix "$P" >"$T/install.log" 2>&1) ||
    { echo "FAIL: cmake --install: $(cat "$T/install.log")"; exit 1; }
for tool in vexirctl vexir-testca; do check "$P/bin/$tool"; done
# Programs (the provider's device host among them) are executable.
wrong=$(cd "$P" && find . \( \( -type d ! -perm 0755 \) \
            -o \( -type f \( -path './bin/*' -o -path '*/ossl-modules/vexir-device-host' \) ! -perm 0755 \) \
            -o \( -type f ! -path './bin/*' ! -path '*/ossl-modules/vexir-device-host' ! -perm 0644 \) -o \( ! -type d ! -type f \) \) \
            -printf '%m %y %p; ')
[[ -z $wrong ]] || bad "modes under umask 077: $wrong"
# Directories that were there before keep their modes; DESTDIR is honoured.
D=$T/destdir
mkdir -p "$D$T/usr/share" && chmod 2775 "$D$T/usr/share"
(umask 077 && DESTDIR=$D cmake --install "$BUILD" --prefix "$T/usr" >"$T/install2.log" 2>&1) ||
    { echo "FAIL: cmake --install with DESTDIR: $(cat "$T/install2.log")"; exit 1; }
got=$(stat -c '%a' "$D$T/usr/share" "$D$T/usr/share/man" "$D$T/usr/bin" | tr '\n' ' ')
[[ $got == "2775 755 755 " ]] || bad "modes of an existing share/, a new share/man and bin/: $got, want 2775 755 755"
[[ $fail -eq 0 ]] && echo "ok: install modes under umask 077"
exit $fail
