#!/usr/bin/env bash
# Makes the TEST root certificate "RUR Root CA" (rur_root_test.der) from its
# RSA-4096 key (rur_root_test_key.pem). The certificate is a pure function
# of the key, so re-running this reproduces the committed bytes.
# --new-key first replaces the key (and so every certificate issued under it).
# Usage: make-test-root.sh [--new-key] [VEXIR-TESTCA-BINARY]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
new_key=0
if [[ ${1:-} == --new-key ]]; then new_key=1; shift; fi
testca=${1:-$here/../../../build/bin/vexir-testca}

if [[ $new_key == 1 || ! -f $here/rur_root_test_key.pem ]]; then
  openssl genpkey -quiet -algorithm RSA -pkeyopt rsa_keygen_bits:4096 \
    -pkeyopt rsa_keygen_pubexp:65537 -out "$here/rur_root_test_key.pem"
fi
"$testca" root --key "$here/rur_root_test_key.pem" --out "$here/rur_root_test.der" --force
echo "rur_root_test.der: $(stat -c %s "$here/rur_root_test.der") bytes," \
  "SHA-256 $(openssl dgst -sha256 -r "$here/rur_root_test.der" | cut -d' ' -f1)"
