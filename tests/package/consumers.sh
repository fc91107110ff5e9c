#!/usr/bin/env bash
# Installs the build tree into a temporary prefix and builds three programs
# against it, then runs each on a fresh emulated device:
#   - a CMake project with find_package(vexir) and vexir::client;
#   - a C program compiled with `pkg-config --cflags --libs vexir-client`;
#   - a C program that provisions and signs through the C API alone;
#   - a project that includes the source tree with add_subdirectory.
# The PCR each reports is checked against SHA-1 computed by openssl.
# Usage: consumers.sh BUILD_DIR SOURCE_DIR C_COMPILER CXX_COMPILER
set -u
BUILD=${1:?usage: consumers.sh BUILD_DIR SOURCE_DIR CC CXX}
SRC=${2:?} CC=${3:?} CXX=${4:?}
HERE=$(cd "$(dirname "$0")" && pwd)
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
fail=0
check() {  # check WHAT EXPECTED ACTUAL
  if [[ $2 == "$3" ]]; then echo "ok: $1"; else echo "FAIL: $1: expected '$2', got '$3'"; fail=1; fi
}
run_quiet() {  # run_quiet LOG CMD...: the log is shown only on failure
  local log=$1; shift
  "$@" >"$log" 2>&1 || { echo "FAIL: $* (exit $?)"; cat "$log"; exit 1; }
}

# The independent oracle: SHA-1(twenty zero bytes || SHA-1("abc")).
inner=$(printf abc | openssl dgst -sha1 -binary | od -An -tx1 | tr -d ' \n')
extended=$( (head -c 20 /dev/zero; printf abc | openssl dgst -sha1 -binary) | openssl dgst -sha1 -r | cut -d' ' -f1)
[[ ${#extended} -eq 40 && ${#inner} -eq 40 ]] || { echo "FAIL: openssl did not compute the oracle"; exit 1; }
version=$(sed -n 's/^project(vexir VERSION \([0-9.]*\).*/\1/p' "$SRC/CMakeLists.txt")

P=$T/prefix
run_quiet "$T/install.log" cmake --install "$BUILD" --prefix "$P"
for f in bin/vexirctl bin/vexir-testca include/vexir/abi.h include/vexir/client.h include/vexir/vexir.h \
         include/vexir/version.h share/man/man1/vexirctl.1 share/man/man1/vexir-testca.1 \
         share/man/man7/vexir-provider.7 share/bash-completion/completions/vexirctl \
         share/bash-completion/completions/vexir-testca; do
  [[ -e $P/$f ]] || { echo "FAIL: $f not installed"; fail=1; }
done
# The OpenSSL provider loads from where it was installed, its device host
# beside it.
mods=$(find "$P" -name vexir.so -path '*ossl-modules*' -printf '%h\n' | head -1)
if [[ -z $mods ]]; then
  echo "FAIL: the provider vexir.so not installed"; fail=1
elif grep -q '^VEXIR_SANITIZE:BOOL=ON' "$BUILD/CMakeCache.txt" 2>/dev/null; then
  # An instrumented module cannot be loaded into the uninstrumented openssl.
  echo "ok: provider installed (not loaded: sanitizer build)"
elif ! openssl list -providers -provider-path "$mods" -provider vexir >"$T/prov.log" 2>&1 ||
     ! grep -q "VEXIR device keys" "$T/prov.log"; then
  echo "FAIL: the installed provider does not load: $(cat "$T/prov.log")"; fail=1
else
  echo "ok: installed provider loads"
fi
# Nothing that exists only inside the build tree is named by the package.
if grep -rl -- "$BUILD\|$SRC" "$P/lib/cmake" "$P/lib/pkgconfig" 2>/dev/null; then
  echo "FAIL: the package files above name the build or source tree"; fail=1
fi

# 1. find_package, in a prefix moved after installation (the package finds
# itself from where it lies).
mv "$P" "$T/moved"; P=$T/moved
run_quiet "$T/cmake1.log" cmake -S "$HERE/consumer" -B "$T/b1" -G Ninja -DCMAKE_CXX_COMPILER="$CXX" \
  -DCMAKE_PREFIX_PATH="$P" -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_quiet "$T/build1.log" cmake --build "$T/b1"
out=$("$T/b1/consumer" "$T/state1") || { echo "FAIL: find_package consumer exit $?"; fail=1; }
check "find_package consumer" "version=$version flag=0 pcr=$extended" "$out"

# A release the package is not compatible with is refused.
if cmake -S "$HERE/consumer" -B "$T/b1v" -G Ninja -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_PREFIX_PATH="$P" \
     -DVEXIR_WANT=99.0 >"$T/cmake1v.log" 2>&1; then
  echo "FAIL: find_package(vexir 99.0) accepted release $version"; fail=1
else
  echo "ok: find_package(vexir 99.0) refused"
fi

# 2. pkg-config, C.
export PKG_CONFIG_PATH=$P/lib/pkgconfig
flags=$(pkg-config --cflags --libs vexir-client) || { echo "FAIL: pkg-config vexir-client"; exit 1; }
check "pkg-config version" "$version" "$(pkg-config --modversion vexir-client)"
# shellcheck disable=SC2086
run_quiet "$T/cc.log" "$CC" -std=c99 -pedantic -Wall -Werror "$HERE/c_consumer.c" -o "$T/c_consumer" $flags
out=$("$T/c_consumer" "$T/state2") || { echo "FAIL: pkg-config consumer exit $?"; fail=1; }
check "pkg-config C consumer" "flag=0 pcr=0000000000000000000000000000000000000000" "$out"

# 2b. The C API alone: provision through <vexir/vexir.h>, certificates from
# the test PKI, and the signature checked by openssl against the SD
# certificate.
# shellcheck disable=SC2086
run_quiet "$T/cc2.log" "$CC" -std=c99 -pedantic -Wall -Werror "$HERE/capi_consumer.c" -o "$T/capi_consumer" $flags
mkdir -p "$T/capi"
printf 'signed through the C API' >"$T/capi/data"
run_quiet "$T/capi1.log" "$T/capi_consumer" "$T/state4" gen "$T/capi"
run_quiet "$T/capi2.log" "$P/bin/vexir-testca" issue --pub "$T/capi/sd_pub.der" --out-dir "$T/capi"
run_quiet "$T/capi3.log" "$T/capi_consumer" "$T/state4" provision "$T/capi"
openssl x509 -inform DER -in "$T/capi/sd.der" -pubkey -noout >"$T/capi/sd_pub.pem" 2>/dev/null
if openssl dgst -sha1 -verify "$T/capi/sd_pub.pem" -signature "$T/capi/sig" "$T/capi/data" >/dev/null 2>&1; then
  echo "ok: C API consumer provisions and signs"
else
  echo "FAIL: the C API consumer's signature does not verify under its SD certificate"; fail=1
fi

# 3. The source tree as a subproject; only what the program needs is built.
run_quiet "$T/cmake3.log" cmake -S "$HERE/outer" -B "$T/b3" -G Ninja -DVEXIR_TREE="$SRC" \
  -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_quiet "$T/build3.log" cmake --build "$T/b3" --target consumer -j 4
out=$("$T/b3/consumer" "$T/state3") || { echo "FAIL: subproject consumer exit $?"; fail=1; }
check "subproject consumer" "version=$version flag=0 pcr=$extended" "$out"

exit $fail
