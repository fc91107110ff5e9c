#!/usr/bin/env bash
# Runs the plain-C TEE Client API client on a fresh device.
set -u
BIN=${1:?usage: cli_teec.sh BIN_DIR}
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
"$BIN/teec_only_test" "$T/state"
