#!/usr/bin/env bash
# The generated man pages and bash completions against the tools and their
# docs. Pages: valid roff that groff, mandoc and lexgrog read without a
# warning; the usual sections; a section for every command (nested ones
# too) and every option each command's --help lists; --help-all said once;
# the tables of docs/TOOL.md there row by row. Completions: sourced with
# bash-completion's helpers (and without them), driven as bash drives them
# over a table of command lines.
# Usage: cli_docs.sh BIN_DIR SHARE_DIR DOCS_DIR
set -u
BIN=${1:?usage: cli_docs.sh BIN_DIR SHARE_DIR DOCS_DIR}
SHARE=${2:?}
DOCS=${3:?}
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
fail=0
bad() { echo "FAIL: $*"; fail=1; }

# Every "--name" a help text lists under Options (the first column).
help_options() { "$@" --help | sed -n 's/^  \(-[a-zA-Z],\)\{0,1\}\(--[a-z0-9-]*\).*/\2/p'; }
help_subcommands() { "$@" --help | sed -n '/^Subcommands:/,/^$/s/^  \([a-z0-9-][a-z0-9-]*\) .*/\1/p'; }
# A page as man shows it, on lines long enough that nothing is broken.
rendered() { MANWIDTH=1000 man -l "$1" 2>/dev/null | col -b; }

# --- man pages -----------------------------------------------------------------

declare -A sections=(
  [vexirctl]="NAME|SYNOPSIS|DESCRIPTION|OPTIONS|COMMANDS|JSON OUTPUT|SIZE LIMITS|EXIT STATUS|ENVIRONMENT|FILES|EXAMPLES|SEE ALSO"
  [vexir-testca]="NAME|SYNOPSIS|DESCRIPTION|OPTIONS|COMMANDS|EXIT STATUS|FILES|EXAMPLES|SEE ALSO"
)
for tool in vexirctl vexir-testca; do
  page=$SHARE/man/man1/$tool.1
  [[ -s $page ]] || { bad "$page missing"; continue; }
  warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1)
  [[ -z $warnings ]] || bad "$tool.1: groff warns: $warnings"
  if command -v mandoc >/dev/null; then
    warnings=$(mandoc -Tlint "$page" 2>&1)
    [[ -z $warnings ]] || bad "$tool.1: mandoc -Tlint: $warnings"
  fi
  if command -v lexgrog >/dev/null; then
    whatis=$(lexgrog "$page" 2>&1) || bad "$tool.1: lexgrog finds no NAME: $whatis"
    [[ $whatis == *"\"$tool - "* ]] || bad "$tool.1: lexgrog reads '$whatis'"
  fi
  # Words are never split at a line's end (option names, paths, CMD_ names).
  split_words=$(groff -man -Tutf8 "$page" 2>/dev/null | grep -a $'\xe2\x80\x90')  # U+2010, groff's hyphen
  [[ -z $split_words ]] || bad "$tool.1 splits words at the line's end: $split_words"
  text=$(rendered "$page")
  # The sections in this order, nothing between them but their text.
  got=$(grep -E '^[A-Z][A-Z ]+$' <<<"$text" | paste -sd'|')
  [[ $got == "${sections[$tool]}" ]] || bad "$tool.1 sections: expected '${sections[$tool]}', got '$got'"
  # Every command, found by walking the tool's own help level by level.
  paths=("")
  for ((i = 0; i < ${#paths[@]}; i++)); do
    read -ra words <<<"${paths[i]}"
    for s in $(help_subcommands "$BIN/$tool" "${words[@]}"); do paths+=("${paths[i]:+${paths[i]} }$s"); done
    if [[ -n ${paths[i]} ]] && ! grep -q "^   $tool ${paths[i]}\$" <<<"$text"; then
      bad "$tool.1 has no section for '$tool ${paths[i]}'"
    fi
    for o in $(help_options "$BIN/$tool" "${words[@]}"); do
      grep -qe "$o" <<<"$text" || bad "$tool.1 does not mention $o of '$tool ${paths[i]}'"
    done
  done
  echo "ok: $tool.1 checked over ${#paths[@]} commands"
done
nested=$(help_subcommands "$BIN/vexirctl" tee)
[[ $nested == *wrap* ]] || bad "vexirctl tee lists no wrap: '$nested'"
# Every command takes --help-all; the page says so once, with the tool's
# own options, not in each command's section.
n=$(rendered "$SHARE/man/man1/vexirctl.1" | grep -c -- '--help-all')
[[ $n == 1 ]] || bad "vexirctl.1 names --help-all on $n lines, not once"

# The tables of the docs, cell by cell, in the page: (page, doc, heading).
tables=(
  "vexirctl|vexirctl.md|JSON mode"
  "vexirctl|vexirctl.md|Exit codes"
  "vexirctl|vexirctl.md|Size limits"
  "vexir-testca|vexir-testca.md|Exit codes"
  "vexir-testca|vexir-testca.md|vexir-testca reference"
)
for t in "${tables[@]}"; do
  IFS='|' read -r tool doc heading <<<"$t"
  rendered "$SHARE/man/man1/$tool.1" >"$T/page.txt"
  python3 - "$DOCS/$doc" "$heading" "$T/page.txt" <<'EOF' || bad "$tool.1 lacks rows of the '$heading' table of $doc"
import re, sys
doc, heading, page = sys.argv[1], sys.argv[2], open(sys.argv[3]).read()
norm = lambda s: " ".join(s.replace("\u2019", "'").replace("\u2018", "`").replace("\u2010", "-").split())
page = norm(page)
lines = open(doc).read().splitlines()
start = next(i for i, l in enumerate(lines) if re.match(r"^#+ %s$" % re.escape(heading), l))
rows, seen = [], False
for l in lines[start + 1:]:
    if l.startswith("#"):
        break
    if l.startswith("|"):
        seen = True
        rows.append([c.strip() for c in re.split(r"(?<!\\)\|", l)[1:-1]])
    elif seen:
        break
rows = [r for r in rows[1:] if not all(set(c) <= set(":-") for c in r)]
missing = 0
for r in rows:
    cells = [norm(re.sub(r"\[([^]]+)\]\([^)]*\)", r"\1", c.replace("\\|", "|").replace("`", ""))) for c in r]
    if norm(cells[0] + " " + ": ".join(cells[1:])) not in page:
        print("  row not in the page:", " | ".join(cells))
        missing += 1
if not rows:
    print("  no table under", heading)
sys.exit(1 if missing or not rows else 0)
EOF
done
[[ $fail -eq 0 ]] && echo "ok: man pages"

# --- completion ----------------------------------------------------------------

helpers=/usr/share/bash-completion/bash_completion
[[ -r $helpers ]] || { bad "bash-completion is not installed ($helpers)"; exit 1; }
mkdir -p "$T/files/sub" && touch "$T/files/key.der" "$T/files/my key.der"
# LINE|WANT: what completing the end of LINE offers, sorted; WANT "+W..."
# means at least these, "!W..." none of these.
raw_names="CMD_EXTEND_PCR CMD_GEN_SD_KEY CMD_GET_DRK_CERT CMD_GET_OEM_FLAG CMD_GET_SD_CERT CMD_GET_SM0_CERT"
raw_names+=" CMD_GET_SM1_CERT CMD_GET_VX_CERT CMD_READ_PCR CMD_SIGN_DATA CMD_STORE_OTA_CERTS CMD_VERIFY_SERVICE_KEY"
raw_names+=" CMD_VERIFY_VX_CERT"
cases=(
  # subcommands, nested ones, after global options
  "vexirctl |+gen-key get-cert info oem-flag pcr raw sign store-certs tee verify"
  "vexirctl tee |integrity-flag wrap"
  "vexirctl pcr v|verify-log"
  "vexirctl --state-dir /x pcr |extend read verify-log"
  "vexirctl --format=json pcr r|read"
  "vexirctl -q pcr r|read"
  # options: a flag is no value ("Excludes:" in the help is none either)
  "vexirctl gen-key --force --ke|--keyset-out"
  "vexirctl gen-key --force --|!--if-missing"
  "vexirctl gen-key --if-missing --forc|"
  "vexirctl gen-key --bits 2048 --bi|--bits"
  "vexirctl gen-key |+--keyset-out --pub-out"
  "vexirctl gen-key --pub|--pub-out"
  "vexirctl tee wrap --t|--tid"
  "vexirctl pcr extend --fr|--fresh"
  "vexirctl tee wrap --st|--state-dir"
  "vexirctl -|+-q --quiet -h --help --help-all --version"
  "vexirctl pcr read -|+-q --pcr"
  "vexirctl raw CMD_READ_PCR --|+--in --out"
  # values: choices, the old name's too, text that is no file
  "vexirctl --format |json text"
  "vexirctl --format=j|json"
  "vexirctl --format=|json text"
  "vexirctl --log-level |debug error info none"
  "vexirctl gen-key --outform |der pem"
  "vexirctl gen-key --outform=p|pem"
  "vexirctl gen-key --pub-format |der pem"
  "vexirctl sign --key |sd vx"
  "vexirctl gen-key --tid |"
  "vexirctl verify --time n|"
  # positionals: choices, the names raw takes
  "vexirctl get-cert |drk sd sm0 sm1 vx"
  "vexirctl get-cert --outform=pem |drk sd sm0 sm1 vx"
  "vexirctl verify z|zem"
  "vexirctl raw |$raw_names"
  "vexirctl raw CMD_GET_S|CMD_GET_SD_CERT CMD_GET_SM0_CERT CMD_GET_SM1_CERT"
  # files and directories
  "vexirctl sign --in $T/files/k|$T/files/key.der"
  "vexirctl sign --in $T/files/m|$T/files/my\\ key.der"
  "vexirctl gen-key --pub-out=$T/files/k|$T/files/key.der"
  "vexirctl --state-dir $T/files/|$T/files/sub"
  "vexirctl store-certs --certs-dir $T/files/|$T/files/sub"
  # vexir-testca
  "vexir-testca |issue root zem"
  "vexir-testca -q i|issue"
  "vexir-testca -|+-q --quiet --version"
  "vexir-testca issue --wrong-signer |sd sm0 sm1"
  "vexir-testca zem --wrong-signer --f|--force"
  "vexir-testca issue --hash |sha1 sha256 sha512"
  "vexir-testca zem --not-after |"
  "vexir-testca issue --out-dir $T/files/|$T/files/sub"
  "vexir-testca root --key $T/files/k|$T/files/key.der"
)
# Every subcommand vexirctl's help lists is offered at the top.
cases+=("vexirctl |+$(help_subcommands "$BIN/vexirctl" | paste -sd' ')")
printf '%s\n' "${cases[@]}" >"$T/cases"

# Runs the cases in a fresh bash: with bash-completion's helpers loaded
# (as they are where the completion is installed), or without any.
run_cases() {  # run_cases with|without
  bash -s "$1" "$helpers" "$SHARE/bash-completion/completions" "$T/cases" <<'EOF'
mode=$1 helpers=$2 dir=$3 cases=$4
if [[ $mode == with ]]; then
  # shellcheck disable=SC1090
  source "$helpers" || { echo "FAIL: $helpers does not source"; exit 1; }
fi
for tool in vexirctl vexir-testca; do
  # shellcheck disable=SC1090
  source "$dir/$tool" || { echo "FAIL: the completion of $tool does not source"; exit 1; }
done
# What bash passes a completion function for the end of LINE: the line
# split into words, "=" a word of its own (COMP_WORDBREAKS), and an empty
# word when the line ends in a blank.
complete_line() {
  local line=$1 registered fn
  COMP_LINE=$line COMP_POINT=${#line}
  read -ra COMP_WORDS <<<"${line//=/ = }"
  [[ $line == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  registered=$(complete -p "${COMP_WORDS[0]}") || return 1
  fn=${registered#*-F } fn=${fn%% *}
  "$fn" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]-}"
  # Quoted as a shell would, so that a name with a blank stays one.
  ((${#COMPREPLY[@]} == 0)) || printf '%q\n' "${COMPREPLY[@]}" | sort -u | paste -sd' '
}
fail=0
while IFS= read -r c; do
  line=${c%%|*} want=${c#*|}
  got=$(complete_line "$line")
  case $want in
    +*) for w in ${want#+}; do [[ " $got " == *" $w "* ]] || { echo "FAIL ($mode): '$line' lacks $w: '$got'"; fail=1; }; done ;;
    !*) for w in ${want#!}; do [[ " $got " != *" $w "* ]] || { echo "FAIL ($mode): '$line' offers $w: '$got'"; fail=1; }; done ;;
    *) [[ $got == "$want" ]] || { echo "FAIL ($mode): '$line': expected '$want', got '$got'"; fail=1; } ;;
  esac
done <"$cases"
exit $fail
EOF
}
for mode in with without; do
  run_cases $mode || fail=1
done
[[ $fail -eq 0 ]] && echo "ok: completion"
exit $fail
