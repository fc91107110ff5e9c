# Helpers of the provisioning end-to-end scripts (sourced, not run): build
# TLV requests in bash, talk to the TA through `vexirctl raw`, issue
# certificates with vexir-testca.
#
# Expects BIN (the build's bin directory) to be set by the caller.
set -euo pipefail

VEXIRCTL=$BIN/vexirctl
TESTCA=$BIN/vexir-testca
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
PKI=$HERE/../data/pki
WORK=$(mktemp -d "${TMPDIR:-/tmp}/vexir-e2e-XXXXXX")
trap 'rm -rf "$WORK"' EXIT
STATE=$WORK/state
LOG=$WORK/ta.log
mkdir -p "$STATE"
# A device made the way a factory does; read-only commands need one.
"$VEXIRCTL" --state-dir "$STATE" tee integrity-flag --set 0 >/dev/null 2>&1 ||
  { echo "cannot make a device in $STATE" >&2; exit 1; }
TID_HEX=00000000000000000000000000000046  # the TA's own UUID
TESTS=0

fail() {
  echo "FAIL: $*" >&2
  if [[ -s $LOG ]]; then echo "--- TA console:" >&2; tail -n 30 "$LOG" >&2; fi
  exit 1
}
pass() { TESTS=$((TESTS + 1)); echo "ok - $*"; }

# Raw bytes.
byte() { printf "\\$(printf %03o "$1")"; }
le16() { byte $(($1 & 255)); byte $(($1 >> 8 & 255)); }
le32() { le16 $(($1 & 65535)); le16 $(($1 >> 16 & 65535)); }
zeros() { head -c "$1" /dev/zero; }
size() { stat -c %s "$1"; }
hexfile() { local h=$1; local i; for ((i = 0; i < ${#h}; i += 2)); do byte $((16#${h:i:2})); done; }

# tlv OUT TAG:FILE...: a container laid out for a 4-byte aligned buffer
# (values start at the next multiple of 4 after their header).
tlv() {
  local out=$1 body=$WORK/.tlv_body.$$ off=3 item tag file len pad
  shift
  : >"$body"
  for item in "$@"; do
    tag=${item%%:*} file=${item#*:}
    len=$(size "$file")
    { byte "$tag"; le16 "$len"; } >>"$body"
    off=$((off + 3))
    pad=$(((4 - off % 4) % 4))
    zeros "$pad" >>"$body"
    off=$((off + pad + len))
    cat "$file" >>"$body"
  done
  { byte 254; le16 $((off - 3)); cat "$body"; } >"$out"
  rm -f "$body"
}

# keyinfo OUT SERVICE KEYLEN CRT: the 132-byte KeyInfo record.
keyinfo() {
  local out=$1 service=$2 keylen=$3 crt=$4
  { printf %s "$service"; zeros $((124 - ${#service})); le32 "$keylen"; le32 "$crt"; } >"$out"
}

# timestamp OUT EPOCH [LEN]: the broken-down UTC time of TLV_TIMESTAMP
# (tm_mon 1..12 as it stands, tm_year from 1900), cut to LEN bytes.
timestamp() {
  local out=$1 epoch=$2 len=${3:-36} Y M D h m s
  read -r Y M D h m s < <(date -u -d "@$epoch" '+%Y %-m %-d %-H %-M %-S')
  { le32 "$s"; le32 "$m"; le32 "$h"; le32 "$D"; le32 "$M"; le32 $((Y - 1900)); zeros 12; } >"$out.full"
  head -c "$len" "$out.full" >"$out"
}

tid_file() { hexfile "$TID_HEX" >"$1"; }

# ta COMMAND REQUEST ANSWER: one command through `vexirctl raw`; sets
# STATUS to the TA's status and leaves the command's console in $LOG.
ta() {
  local cmd=$1 req=$2 out=$3 err
  : >"$LOG"
  rm -f "$out"
  err=$("$VEXIRCTL" --state-dir "$STATE" --log "$LOG" raw "$cmd" --in "$req" --out "$out" 2>&1 >/dev/null) || true
  STATUS=$(sed -n 's/^status 0x[0-9A-Fa-f]* (\(-\{0,1\}[0-9]*\)).*/\1/p' <<<"$err" | head -n 1)
  [[ -n $STATUS ]] || fail "$cmd: no TA status in: $err"
}

# expect WANT COMMAND REQUEST ANSWER [CONSOLE-LINE]
expect() {
  local item=$1 cmd=$2 req=$3 out=$4 line=${5:-}
  ta "$cmd" "$req" "$out"
  [[ $STATUS == "$item" ]] || fail "$cmd: status $STATUS, expected $item"
  if [[ $item == 0 ]]; then [[ -s $out ]] || [[ $cmd == CMD_VERIFY_* ]] || fail "$cmd: empty answer"; fi
  if [[ -n $line ]]; then grep -qF -- "$line" "$LOG" || fail "$cmd: console lacks '$line'"; fi
  return 0
}

# gen_key DIR: CMD_GEN_SD_KEY; DIR/pub.der (SubjectPublicKeyInfo) and
# DIR/generated.so (the wrapped set holding only the private key).
gen_key() {
  local d=$1 n
  mkdir -p "$d"
  keyinfo "$d/ki" VEXIR 0 0
  tid_file "$d/tid"
  tlv "$d/gen.req" 17:"$d/ki" 15:"$d/tid"
  expect 0 CMD_GEN_SD_KEY "$d/gen.req" "$d/gen.ans"
  n=$(od -An -tu4 -N4 --endian=little "$d/gen.ans" | tr -d ' ')
  tail -c +5 "$d/gen.ans" | head -c "$n" >"$d/pub.der"
  tail -c +$((5 + n)) "$d/gen.ans" >"$d/generated.so"
}

# store_req OUT WRAPPED SM0 SM1 SD: a CMD_STORE_OTA_CERTS request.
store_req() {
  local out=$1 wrapped=$2
  keyinfo "$out.ki" VEXIR 0 0
  tid_file "$out.tid"
  tlv "$out.attrs" 8:"$3" 9:"$4" 10:"$5"
  tlv "$out" 17:"$out.ki" 16:"$wrapped" 15:"$out.tid" 18:"$out.attrs"
}

# verify_req OUT WRAPPED EPOCH [LEN]
verify_req() {
  timestamp "$1.time" "$3" "${4:-36}"
  tlv "$1" 16:"$2" 12:"$1.time"
}

# sign_req OUT WRAPPED CRT DATA
sign_req() {
  keyinfo "$1.ki" VEXIR 0 "$3"
  tid_file "$1.tid"
  tlv "$1.attrs" 7:"$4"
  tlv "$1" 17:"$1.ki" 16:"$2" 15:"$1.tid" 18:"$1.attrs"
}

get_req() { tlv "$1" 16:"$2"; }

# wrap_zem BLOB OUT: the OS wraps a ZEM blob for the TA, as at the factory.
wrap_zem() {
  local err
  err=$("$VEXIRCTL" --state-dir "$STATE" --log none tee wrap --tid "$TID_HEX" --in "$1" \
    --out "$2" 2>&1) || fail "tee wrap: $err"
}

pubkey_of() { openssl x509 -inform DER -in "$1" -noout -pubkey >"$2"; }

NOW=$(date -u +%s)
DAY=86400
