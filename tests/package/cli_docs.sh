#!/usr/bin/env bash
# The generated man pages and bash completion against the tools' help:
# the pages are valid roff, name every command (nested ones too) and every
# option each command's --help lists; the completion offers the commands,
# the options, the choices of options and positionals, and files.
# Usage: cli_docs.sh BIN_DIR SHARE_DIR
set -u
BIN=${1:?usage: cli_docs.sh BIN_DIR SHARE_DIR}
SHARE=${2:?}
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
fail=0
bad() { echo "FAIL: $*"; fail=1; }

# Every "--name" a help text lists under Options (the first column).
help_options() { "$@" --help | sed -n 's/^  \(-[a-zA-Z],\)\{0,1\}\(--[a-z0-9-]*\).*/\2/p'; }
help_subcommands() { "$@" --help | sed -n '/^Subcommands:/,/^$/s/^  \([a-z0-9-][a-z0-9-]*\) .*/\1/p'; }

for tool in vexirctl vexir-testca; do
  page=$SHARE/man/man1/$tool.1
  [[ -s $page ]] || { bad "$page missing"; continue; }
  warnings=$(groff -man -ww -z "$page" 2>&1)
  [[ -z $warnings ]] || bad "$tool.1: groff warns: $warnings"
  text=$(MANWIDTH=200 man -l "$page" 2>/dev/null | col -b)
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

# Completion: source it and ask as bash would.
comp=$SHARE/bash-completion/completions/vexirctl
# shellcheck disable=SC1090
source "$comp" || { bad "$comp does not source"; exit 1; }
complete_words() {  # complete_words WORD... (the last one is being completed)
  COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMPREPLY=()
  _vexirctl
  printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//'
}
# The option of gen-key whose values are der and pem, whatever its name.
enc=$("$BIN/vexirctl" gen-key --help | sed -n 's/^  \(--[a-z-]*\) TEXT:{der,pem}.*/\1/p' | head -1)
[[ -n $enc ]] || bad "gen-key --help lists no {der,pem} option"
mkdir -p "$T/files/sub" && touch "$T/files/key.der"
cases=(
  "vexirctl tee ''|integrity-flag wrap"
  "vexirctl pcr v|verify-log"
  "vexirctl --state-dir /x pcr ''|extend read verify-log"
  "vexirctl --format=json pcr r|read"
  "vexirctl --format ''|json text"
  "vexirctl --format=j|--format=json"
  "vexirctl get-cert ''|drk sd sm0 sm1 vx"
  "vexirctl verify z|zem"
  "vexirctl gen-key $enc ''|der pem"
  "vexirctl tee wrap --t|--tid"
  "vexirctl pcr extend --fr|--fresh"
  "vexirctl tee wrap --st|--state-dir"
  "vexirctl sign --in $T/files/k|$T/files/key.der"
  "vexirctl --state-dir $T/files/|$T/files/sub"
)
for c in "${cases[@]}"; do
  words=${c%%|*} want=${c#*|}
  eval "set -- $words"
  got=$(complete_words "$@")
  got=${got#--format=}; want=${want#--format=}
  [[ $got == "$want" ]] || bad "completion of '$words': expected '$want', got '$got'"
done
# Every subcommand of vexirctl's help is offered at the top.
top=$(complete_words vexirctl '')
for s in $(help_subcommands "$BIN/vexirctl"); do [[ " $top " == *" $s "* ]] || bad "completion lacks $s"; done
[[ $fail -eq 0 ]] && echo "ok: completion"
exit $fail
