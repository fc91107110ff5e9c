#!/usr/bin/env python3
"""Man page and bash completion of a CLI11 program, read from its own help.

usage: clidoc.py man|bash-completion --name NAME --version VERSION --out FILE
                 [--section TEXT] [--see-also NAME(1)...] -- PROGRAM [ARGS...]

Runs `PROGRAM [ARGS...] --help`, then `--help` of every subcommand it lists,
recursively (CLI11's --help-all does not descend into nested groups such as
`tee wrap`), and writes a roff man page or a bash completion script for
NAME from what the help says: the command tree, every option with its value
type, choices ({a,b}) and default, the positionals and the free text.
PROGRAM may be several words (a cross build's emulator and the program).
"""

import argparse
import re
import subprocess
import sys


class Option:
    def __init__(self, names, value, choices, default, required, desc):
        self.names = names        # ["-q", "--quiet"]
        self.value = value        # "TEXT", "UINT", "DIR", ... or "" for a flag
        self.choices = choices    # ["der", "pem"] or []
        self.default = default    # "" when none
        self.required = required
        self.desc = desc


class Command:
    def __init__(self, path):
        self.path = path          # ["tee", "wrap"]; [] for the program
        self.summary = ""
        self.description = []     # lines before "Usage:"
        self.usage = ""
        self.options = []
        self.positionals = []
        self.subcommands = []     # (name, summary)
        self.footer = []
        self.children = []


SECTIONS = {"Options:": "options", "Positionals:": "positionals", "Subcommands:": "subcommands"}


def help_text(program, path):
    r = subprocess.run(program + path + ["--help"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       universal_newlines=True)
    if r.returncode != 0:
        sys.exit("clidoc: %s --help failed (%d): %s" % (" ".join(program + path), r.returncode, r.stderr))
    return r.stdout


def parse_entry(head):
    """`--pub-format TEXT:{der,pem}=der REQUIRED` -> names, value, choices, default, required."""
    tokens = head.split()
    names = tokens[0].split(",")
    value, choices, default, required = "", [], "", False
    for t in tokens[1:]:
        if t == "REQUIRED":
            required = True
        elif not value and re.match(r"^[A-Z]", t):
            m = re.match(r"^([A-Z]+)(?::(\{[^}]*\}|[A-Z]+))?(?:=(.*))?$", t)
            if not m:
                value = t
                continue
            value = m.group(1)
            if m.group(2):
                if m.group(2).startswith("{"):
                    choices = [c for c in m.group(2)[1:-1].split(",") if c]
                else:
                    value = m.group(2)  # TEXT:DIR, TEXT:FILE: what the value is
            default = m.group(3) or ""
    return names, value, choices, default, required


def parse(text, path):
    cmd = Command(path)
    lines = text.splitlines()
    i = 0
    while i < len(lines) and not lines[i].startswith("Usage: "):
        cmd.description.append(lines[i])
        i += 1
    if i == len(lines):
        sys.exit("clidoc: no Usage line in the help of %s" % " ".join(path or ["the program"]))
    # The program's name as the build tree ran it -> its own name.
    usage = lines[i][len("Usage: "):].split()
    cmd.usage = " ".join(usage[1 + len(path):])
    i += 1
    # The description column, from the entry CLI11 always prints.
    column = None
    for line in lines:
        m = re.match(r"^(\s+-h,--help\s+)\S", line)
        if m:
            column = len(m.group(1))
    if column is None:
        sys.exit("clidoc: no -h,--help entry in the help of %s" % " ".join(path))
    section = None
    entries = []  # (section, head, [description lines])
    for line in lines[i:]:
        if line.strip() in SECTIONS and not line.startswith(" "):
            section = SECTIONS[line.strip()]
            continue
        if section and line.startswith("  "):
            if len(line) > column and line[:column].strip() == "" and entries:
                entries[-1][2].append(line.strip())  # description on its own line
            elif len(line) >= column and line[column - 1] != " ":
                entries.append((section, line.strip(), []))  # too long: text follows below
            else:
                head, desc = line[:column].strip(), line[column:].strip()
                entries.append((section, head, [desc] if desc else []))
            continue
        if line.strip() == "":
            if section:
                section = None
            continue
        section = None
        cmd.footer.append(line)
    for section, head, desc in entries:
        desc = " ".join(desc)
        if section == "subcommands":
            cmd.subcommands.append((head, desc))
            continue
        names, value, choices, default, required = parse_entry(head)
        opt = Option(names, value, choices, default, required, desc)
        (cmd.options if section == "options" else cmd.positionals).append(opt)
    while cmd.description and not cmd.description[-1].strip():
        cmd.description.pop()
    cmd.summary = cmd.description[0] if cmd.description else ""
    while cmd.footer and not cmd.footer[-1].strip():
        cmd.footer.pop()
    return cmd


def walk(program, path=()):
    cmd = parse(help_text(program, list(path)), list(path))
    for name, summary in cmd.subcommands:
        child = walk(program, path + (name,))
        if not child.summary:
            child.summary = summary
        cmd.children.append(child)
    return cmd


def all_commands(cmd):
    yield cmd
    for c in cmd.children:
        yield from all_commands(c)


# --- man page ---------------------------------------------------------------

def roff(text):
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return re.sub(r"^([.'])", r"\\&\1", text)


def roff_lines(lines):
    out = []
    for line in lines:
        out.append(roff(line.strip()) if line.strip() else ".PP")
    return out


def option_head(opt, positional=False):
    names = ", ".join("\\fB%s\\fR" % roff(n) for n in opt.names)
    if positional:
        names = "\\fI%s\\fR" % roff(opt.names[0])
    elif opt.value:
        shown = "{" + ",".join(opt.choices) + "}" if opt.choices else opt.value
        names += " \\fI%s\\fR" % roff(shown)
    return names


def option_body(opt, positional=False):
    body = opt.desc
    extra = []
    if opt.choices and positional:
        extra.append("one of " + ", ".join(opt.choices))
    if opt.default:
        extra.append("default " + opt.default)
    if opt.required:
        extra.append("required")
    if extra:
        body += (" " if body else "") + "(" + "; ".join(extra) + ")"
    return roff(body)


def man_options(cmd):
    out = []
    for title, items, pos in (("Arguments", cmd.positionals, True), ("Options", cmd.options, False)):
        if not items:
            continue
        if cmd.path:
            out.append(".PP\n%s:" % title)
        for opt in items:
            out += [".TP", option_head(opt, pos), option_body(opt, pos)]
    return out


def man(root, name, version, see_also):
    section_title = "User Commands"
    out = ['.TH %s 1 "" "%s %s" "%s"' % (name.upper(), name, version, section_title)]
    out += [".SH NAME", "%s \\- %s" % (roff(name), roff(root.summary.split(": ", 1)[-1].rstrip(".")))]
    out += [".SH SYNOPSIS"]
    leaves = [c for c in all_commands(root) if not c.children]
    for n, cmd in enumerate(leaves):
        words = " ".join("\\fB%s\\fR" % roff(w) for w in [name] + cmd.path)
        out += ([".br"] if n else []) + ["%s %s" % (words, roff(cmd.usage))]
    out += [".SH DESCRIPTION"] + roff_lines(root.description)
    out += [".SH OPTIONS"] + man_options(root)
    if root.children:
        out += [".SH COMMANDS"]
        for cmd in all_commands(root):
            if not cmd.path:
                continue
            out += [".SS %s" % roff(" ".join([name] + cmd.path))]
            out += roff_lines(cmd.description or [cmd.summary])
            if cmd.subcommands:
                out += [".PP", "Subcommands: " + ", ".join("\\fB%s\\fR" % roff(s) for s, _ in cmd.subcommands) + "."]
            out += man_options(cmd)
            if cmd.footer:
                out += [".PP"] + roff_lines(cmd.footer)
    if root.footer:
        out += [".SH NOTES"] + roff_lines(root.footer)
    if see_also:
        out += [".SH SEE ALSO", ", ".join("\\fB%s\\fR(%s)" % tuple(s[:-1].split("(")) for s in see_also)]
    return "\n".join(out) + "\n"


# --- bash completion ---------------------------------------------------------

def sh_quote(s):
    return "'" + s.replace("'", "'\\''") + "'"


def completion(root, name):
    fn = "_" + re.sub(r"[^A-Za-z0-9_]", "_", name)
    subs, opts, valued, choices, dirs, pchoices = {}, {}, [], {}, [], {}
    for cmd in all_commands(root):
        key = " ".join([name] + cmd.path)  # bash keys must not be empty
        subs[key] = " ".join(s for s, _ in cmd.subcommands)
        names = []
        for o in cmd.options:
            names += [n for n in o.names if n.startswith("--")] or o.names
            if o.value:
                for n in o.names:
                    valued.append(key + "|" + n)
                    if o.choices:
                        choices[key + "|" + n] = " ".join(o.choices)
                    if o.value == "DIR":
                        dirs.append(key + "|" + n)
        opts[key] = " ".join(names)
        for idx, p in enumerate(cmd.positionals):
            if p.choices:
                pchoices[key + "|" + str(idx)] = " ".join(p.choices)

    def table(var, d):
        rows = ["    [%s]=%s" % (sh_quote(k), sh_quote(v)) for k, v in sorted(d.items())]
        return "  local -A %s=(\n%s\n  )" % (var, "\n".join(rows))

    return """# bash completion for %(name)s, generated from its --help by tools/clidoc.
%(fn)s() {
%(subs)s
%(opts)s
%(choices)s
%(pchoices)s
  local valued=%(valued)s dirs=%(dirs)s
  local cur=${COMP_WORDS[COMP_CWORD]} path=%(qname)s ancestors=(%(qname)s) npos=0 i word opt
  # Walk the words before the cursor: subcommands deepen the path, options
  # (the current command's or an enclosing one's) may take the next word.
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    if [[ $word == -* ]]; then
      [[ $word == *=* ]] && continue
      for opt in "${ancestors[@]}"; do
        if [[ " $valued " == *" $opt|$word "* ]]; then ((i++)); break; fi
      done
    elif [[ -n ${subs[$path]-} && " ${subs[$path]-} " == *" $word "* ]]; then
      path="$path $word"
      ancestors+=("$path")
      npos=0
    else
      ((npos++))
    fi
  done
  local prev="" value=""
  if [[ $cur == --*=* ]]; then
    prev=${cur%%%%=*} value=${cur#*=}
  elif ((COMP_CWORD > 1)) && [[ ${COMP_WORDS[COMP_CWORD-1]} == -* ]]; then
    prev=${COMP_WORDS[COMP_CWORD-1]} value=$cur
  fi
  if [[ -n $prev ]]; then
    for ((i = ${#ancestors[@]} - 1; i >= 0; i--)); do
      opt="${ancestors[i]}|$prev"
      [[ " $valued " == *" $opt "* ]] || continue
      if [[ -n ${choices[$opt]-} ]]; then
        COMPREPLY=($(compgen -W "${choices[$opt]-}" -- "$value"))
      elif [[ " $dirs " == *" $opt "* ]]; then
        COMPREPLY=($(compgen -d -- "$value"))
      else
        COMPREPLY=($(compgen -f -- "$value"))
      fi
      return 0
    done
  fi
  if [[ $cur == -* ]]; then
    local all=""
    for opt in "${ancestors[@]}"; do all+=" ${opts[$opt]-}"; done
    COMPREPLY=($(compgen -W "$all" -- "$cur" | sort -u))
  elif [[ -n ${subs[$path]-} ]]; then
    COMPREPLY=($(compgen -W "${subs[$path]-}" -- "$cur"))
  elif [[ -n ${pchoices[$path|$npos]-} ]]; then
    COMPREPLY=($(compgen -W "${pchoices[$path|$npos]-}" -- "$cur"))
  else
    COMPREPLY=($(compgen -f -- "$cur"))
  fi
}
complete -o filenames -o bashdefault -F %(fn)s %(name)s
""" % {"name": name, "qname": sh_quote(name), "fn": fn, "subs": table("subs", subs), "opts": table("opts", opts),
       "choices": table("choices", choices), "pchoices": table("pchoices", pchoices),
       "valued": sh_quote(" ".join(valued)), "dirs": sh_quote(" ".join(dirs))}


def main():
    argv = sys.argv[1:]
    if "--" not in argv:
        sys.exit(__doc__)
    cut = argv.index("--")
    ap = argparse.ArgumentParser()
    ap.add_argument("what", choices=["man", "bash-completion"])
    ap.add_argument("--name", required=True)
    ap.add_argument("--version", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--see-also", nargs="*", default=[])
    a = ap.parse_args(argv[:cut])
    program = argv[cut + 1:]
    if not program:
        sys.exit("clidoc: no program after --")
    root = walk(program)
    text = man(root, a.name, a.version, a.see_also) if a.what == "man" else completion(root, a.name)
    with open(a.out, "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
