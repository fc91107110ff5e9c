#!/usr/bin/env python3
"""Man page and bash completion of a tool, from the command tree it exports.

usage: clidoc.py man|bash-completion --name NAME --version VERSION --out FILE
                 [--date YYYY-MM-DD] [--page PAGE.md] [--doc DOC.md] [--see-also NAME(1)...]
                 -- PROGRAM [ARGS...]

Runs `PROGRAM [ARGS...] --cli-tree`, which prints the tool's CLI11 command
tree as JSON (tools/common/cli_tree.cpp): every command, option and
positional with its names, whether it takes a value and what the value is
(choices, a path, a directory, free text), its default, what it excludes.
PROGRAM may be several words (a cross build's emulator and the program).

The man page adds the sections of PAGE.md (a small Markdown: `# SECTION`
headings, paragraphs, `- TERM: text` items), whose lines
`@table HEADING` and `@code HEADING` bring in the first table or code block
under `## HEADING` of DOC.md: the tables the user documentation keeps are
read from there at build time, so that page and doc say the same.
"""

import argparse
import json
import re
import subprocess
import sys

TREE_FLAG = "--cli-tree"


def load_tree(program):
    r = subprocess.run(program + [TREE_FLAG], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       universal_newlines=True)
    if r.returncode != 0:
        sys.exit("clidoc: %s %s failed (%d): %s" % (" ".join(program), TREE_FLAG, r.returncode, r.stderr))
    try:
        return json.loads(r.stdout)
    except ValueError as e:
        sys.exit("clidoc: %s %s printed no command tree: %s" % (" ".join(program), TREE_FLAG, e))


def commands(cmd, path=()):
    """(path, command) for the tool and every visible command below it."""
    yield list(path), cmd
    for sub in cmd["subcommands"]:
        if not sub["hidden"]:
            yield from commands(sub, path + (sub["name"],))


def visible(options):
    return [o for o in options if not o["hidden"]]


def own_options(cmd):
    """The options a command's section lists: help and --help-all are said once, for the tool."""
    return [o for o in visible(cmd["options"]) if o["role"] not in ("help", "help_all")]


# --- Markdown (the subset the docs use) --------------------------------------

def roff_escape(text):
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return text


def inline(md):
    """Markdown inline text -> roff: `code` bold, links as their text."""
    md = md.replace("\\|", "|")
    md = re.sub(r"\[([^\]]+)\]\([^)]*\)", r"\1", md)
    out, pos = [], 0
    for m in re.finditer(r"`([^`]+)`|\*\*([^*]+)\*\*", md):
        out.append(roff_escape(md[pos:m.start()]))
        out.append("\\fB%s\\fR" % roff_escape(m.group(1) or m.group(2)))
        pos = m.end()
    out.append(roff_escape(md[pos:]))
    return "".join(out)


def roff_line(text):
    """One line of running text: a leading . or ' would be a request."""
    text = text.strip()
    return "\\&" + text if text[:1] in (".", "'") else text


def code_line(text):
    """A line of an example as it stands, its indentation kept."""
    text = roff_escape(text.rstrip())
    return "\\&" + text if text[:1] in (".", "'") else text


def doc_block(doc_lines, heading, kind):
    """The first table (rows of cells) or code block (lines) under `## heading`."""
    start = None
    for i, line in enumerate(doc_lines):
        if re.match(r"^#+\s+%s\s*$" % re.escape(heading), line):
            start = i + 1
            break
    if start is None:
        sys.exit("clidoc: the doc has no heading '%s'" % heading)
    i = start
    while i < len(doc_lines) and not doc_lines[i].startswith("#"):
        line = doc_lines[i]
        if kind == "table" and line.startswith("|"):
            rows = []
            while i < len(doc_lines) and doc_lines[i].startswith("|"):
                cells = [c.strip() for c in re.split(r"(?<!\\)\|", doc_lines[i].strip())[1:-1]]
                if not all(re.match(r"^:?-+:?$", c) for c in cells):
                    rows.append(cells)
                i += 1
            return rows[1:]  # the header row names the columns only
        if kind == "code" and line.startswith("```"):
            block = []
            i += 1
            while i < len(doc_lines) and not doc_lines[i].startswith("```"):
                block.append(doc_lines[i])
                i += 1
            return block
        i += 1
    sys.exit("clidoc: no %s under the doc's heading '%s'" % (kind, heading))


def table_roff(rows):
    """A table as a tagged list: the first column tags the rest."""
    out = []
    for cells in rows:
        out += [".TP", roff_line(inline(cells[0])), roff_line(": ".join(inline(c) for c in cells[1:]))]
    return out


def page_sections(page_lines, doc_lines):
    """[(SECTION, roff lines)] of a page file."""
    sections, cur, para = [], None, []

    def flush():
        if para:
            cur[1].extend([".PP"] + [roff_line(inline(" ".join(para)))])
            para.clear()

    for line in page_lines:
        if line.startswith("# "):
            flush()
            cur = (line[2:].strip(), [])
            sections.append(cur)
            continue
        if cur is None:
            if line.strip():
                sys.exit("clidoc: page text before its first '# SECTION'")
            continue
        m = re.match(r"^@(table|code)\s+(.+)$", line)
        item = re.match(r"^- (.+?): (.*)$", line)
        if m:
            flush()
            block = doc_block(doc_lines, m.group(2).strip(), m.group(1))
            if m.group(1) == "table":
                cur[1].extend(table_roff(block))
            else:
                cur[1].extend([".PP", ".EX"] + [code_line(b) for b in block] + [".EE"])
        elif item:
            flush()
            cur[1].extend([".TP", roff_line(inline(item.group(1))), roff_line(inline(item.group(2)))])
        elif line.strip():
            para.append(line.strip())
        else:
            flush()
    flush()
    return sections


# --- man page ------------------------------------------------------------------

def metavar(opt):
    if opt["value"] == "choices":
        return "|".join(opt["choices"])
    if opt["metavar"]:
        return opt["metavar"]
    return {"path": "FILE", "dir": "DIR", "words": opt.get("positional", "WORD")}.get(opt["value"], opt["type"] or "TEXT")


def option_head(opt):
    if "positional" in opt:
        return "\\fI%s\\fR" % roff_escape(opt["positional"])
    head = ", ".join("\\fB%s\\fR" % roff_escape(n) for n in opt["names"])
    if opt["takes_value"]:
        head += " \\fI%s\\fR" % roff_escape(metavar(opt))
    return head


def option_body(opt):
    body = opt["description"]
    notes = []
    if "positional" in opt and opt["value"] == "choices":
        notes.append("one of " + ", ".join(opt["choices"]))
    if opt["value"] == "words":
        notes.append("the names: " + ", ".join(opt["choices"]))
    if opt["default"]:
        notes.append("default " + opt["default"])
    if opt["required"]:
        notes.append("required")
    if opt["excludes"]:
        notes.append("not with " + ", ".join(opt["excludes"]))
    if opt["needs"]:
        notes.append("needs " + ", ".join(opt["needs"]))
    if notes:
        body += (" " if body else "") + "(" + "; ".join(notes) + ")"
    return roff_line(roff_escape(body))


def synopsis_word(opt):
    if "positional" in opt:
        word = "\\fI%s\\fR" % roff_escape(metavar(opt) if opt["value"] == "choices" else opt["positional"])
    else:
        word = "\\fB%s\\fR" % roff_escape(opt["names"][-1])
        if opt["takes_value"]:
            word += " \\fI%s\\fR" % roff_escape(metavar(opt))
    return word if opt["required"] else "[" + word + "]"


def man(root, name, version, date, see_also, sections):
    summary = root["description"].splitlines()[0] if root["description"] else name
    summary = summary.split(": ", 1)[-1].rstrip(".")
    out = ['.TH %s 1 "%s" "%s %s" "User Commands"' % (name.upper(), date, name, version),
           # Option names and paths read badly split at a hyphen.
           ".nh", ".SH NAME", "%s \\- %s" % (roff_escape(name), roff_escape(summary)), ".SH SYNOPSIS"]
    extra = dict(sections)
    # The tool with its options, then a line for each command that is no
    # group (the group's members have theirs).
    for path, cmd in commands(root):
        if path and cmd["subcommands"]:
            continue
        out += [".SY %s" % roff_escape(name), "[\\fIoptions\\fR]"]
        if not path:
            out += ["\\fIcommand\\fR ..."] if cmd["subcommands"] else [synopsis_word(p) for p in cmd["positionals"]]
        else:
            out += ["\\fB%s\\fR" % roff_escape(" ".join(path))]
            out += [synopsis_word(o) for o in own_options(cmd)] + [synopsis_word(p) for p in cmd["positionals"]]
        out += [".YS"]
    out += [".SH DESCRIPTION"]
    if "DESCRIPTION" in extra:
        out += extra.pop("DESCRIPTION")
    else:
        out += [roff_line(roff_escape(line)) for line in root["description"].splitlines()[1:] if line.strip()]
    out += [".SH OPTIONS"]
    for opt in visible(root["options"]):
        body = option_body(opt)
        if opt["role"] in ("help", "help_all") and root["subcommands"]:
            body += ("" if body.endswith(".") else ".") + " Every command takes it too, after its name."
        out += [".TP", option_head(opt), body]
    if root["subcommands"]:
        out += [".SH COMMANDS"]
        for path, cmd in commands(root):
            if not path:
                continue
            out += [".SS %s" % roff_escape(" ".join([name] + path))]
            out += [".PP"] + [roff_line(roff_escape(line)) for line in cmd["description"].splitlines() if line.strip()]
            subs = [s["name"] for s in cmd["subcommands"] if not s["hidden"]]
            if subs:
                out += [".PP", "Commands: " + ", ".join("\\fB%s\\fR" % roff_escape(s) for s in subs) + "."]
            for title, items in (("Arguments", cmd["positionals"]), ("Options", own_options(cmd))):
                if items:
                    out += [".PP", "%s:" % title]
                    for opt in items:
                        out += [".TP", option_head(opt), option_body(opt)]
            footer = [line for line in cmd["footer"].splitlines() if line.strip()]
            if footer:
                out += [".PP"] + [roff_line(roff_escape(line)) for line in footer]
    for title, body in sections:
        if title in extra:
            out += [".SH %s" % title] + body
    if see_also:
        out += [".SH SEE ALSO", ", ".join("\\fB%s\\fR(%s)" % tuple(s[:-1].split("(")) for s in see_also)]
    return "\n".join(tidy(out)) + "\n"


def tidy(lines):
    """No paragraph break where a heading just made one; running text in
    lines of at most 80 bytes, broken at spaces (the line after .TP is a
    tag, and .EX blocks are not filled: those stay whole); no hyphenation,
    which splits option names and paths."""
    out, nofill, tag = [], False, False
    for line in lines:
        if line == ".PP" and out and (out[-1].startswith((".SH", ".SS", ".PP")) or out[-1] == ".TP"):
            continue
        if line in (".EX", ".EE"):
            nofill = line == ".EX"
        if line.startswith(".") or nofill or tag or len(line) <= 80:
            out.append(line)
        else:
            cur = ""
            for word in line.split(" "):
                if cur and len(cur) + 1 + len(word) > 80:
                    out.append(cur)
                    cur = roff_line(word)
                else:
                    cur = cur + " " + word if cur else word
            out.append(cur)
        tag = line == ".TP"
        if line in (".YS", ".EE"):
            out.append(".nh")  # the macros turn hyphenation back on
    return out


# --- bash completion -----------------------------------------------------------

def sh_quote(s):
    return "'" + s.replace("'", "'\\''") + "'"


COMPLETION = r"""# bash completion for %(name)s, generated from its command tree by tools/clidoc.
%(fn)s() {
  local cur prev words cword split=false
  if declare -F _init_completion >/dev/null; then
    _init_completion -s || return
  else
    # Without bash-completion: the words as bash split them, "--opt=value"
    # arriving as three.
    words=("${COMP_WORDS[@]}") cword=$COMP_CWORD cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]-}
    if [[ $cur == = ]]; then
      cur="" split=true
    elif [[ $prev == = ]] && ((cword > 1)); then
      prev=${words[cword-2]} split=true
    fi
  fi
  # Per command (by its path): subcommands, options offered, whether
  # options of the enclosing commands apply; per option (PATH|NAME): what
  # its value is (none, choices, words, path, dir, text), the values, and
  # what it excludes; per positional (PATH|INDEX): the same.
%(tables)s
  local path=%(qname)s i j w key chain=(%(qname)s) npos=0 used=()
  # Finds the command on the chain that has option $1: innermost first,
  # outward while options fall through.
  _%(fn)s_find() {
    for ((j = ${#chain[@]} - 1; j >= 0; j--)); do
      key="${chain[j]}|$1"
      [[ -n ${kind[$key]+x} ]] && return 0
      [[ ${through[${chain[j]}]-} == 1 ]] || break
    done
    key=""
    return 1
  }
  for ((i = 1; i < cword; i++)); do
    w=${words[i]}
    if [[ $w == -?* ]]; then
      if [[ $w == --*=* ]]; then
        _%(fn)s_find "${w%%%%=*}" && used+=("$key")
      elif _%(fn)s_find "$w"; then
        used+=("$key")
        # Its value is the next word ("--opt = value" without bash-completion).
        if [[ ${kind[$key]} != none ]]; then
          ((i++))
          [[ ${words[i]-} == = ]] && ((i++))
        fi
      fi
    elif [[ " ${subs[$path]-} " == *" $w "* ]]; then
      path+=" $w"
      chain+=("$path")
      npos=0
    else
      ((npos++))
    fi
  done
  # The value of an option (after it, or after its "="), else a positional.
  local k=""
  if [[ $split == true || $prev == -?* ]] && _%(fn)s_find "$prev" && [[ ${kind[$key]} != none ]]; then
    k=$key
  elif [[ $split == true ]]; then
    return 0
  elif [[ $cur != -* && -z ${subs[$path]-} ]]; then
    key="$path|#$npos"
    [[ -n ${kind[$key]+x} ]] && k=$key
  fi
  if [[ -n $k ]]; then
    case ${kind[$k]} in
      choices | words) mapfile -t COMPREPLY < <(compgen -W "${values[$k]-}" -- "$cur") ;;
      dir) if declare -F _filedir >/dev/null; then _filedir -d; else mapfile -t COMPREPLY < <(compgen -d -- "$cur"); fi ;;
      path) if declare -F _filedir >/dev/null; then _filedir; else
              compopt -o filenames 2>/dev/null; mapfile -t COMPREPLY < <(compgen -f -- "$cur"); fi ;;
    esac
    return 0
  fi
  if [[ $cur != -* && -n ${subs[$path]-} ]]; then
    mapfile -t COMPREPLY < <(compgen -W "${subs[$path]}" -- "$cur")
    return 0
  fi
  # Options: those of the command and of the commands they fall through
  # to, less those an option given excludes.
  local offer="" drop=" "
  for key in "${used[@]}"; do drop+="${excludes[$key]-} "; done
  for ((j = ${#chain[@]} - 1; j >= 0; j--)); do
    for w in ${opts[${chain[j]}]-}; do
      [[ $drop == *" $w "* || "$offer " == *" $w "* ]] || offer+=" $w"
    done
    [[ ${through[${chain[j]}]-} == 1 ]] || break
  done
  mapfile -t COMPREPLY < <(compgen -W "$offer" -- "$cur")
}
complete -F %(fn)s %(name)s
"""


def completion(root, name):
    fn = "_" + re.sub(r"[^A-Za-z0-9_]", "_", name)
    subs, opts, through, kind, values, excludes = {}, {}, {}, {}, {}, {}
    for path, cmd in commands(root):
        key = " ".join([name] + path)
        subs[key] = " ".join(s["name"] for s in cmd["subcommands"] if not s["hidden"])
        through[key] = "1" if cmd["fallthrough"] else "0"
        shown = []
        for o in cmd["options"]:
            if not o["hidden"]:
                shown += o["names"]
            # Every name of an excluded option, whichever one names it.
            dropped = []
            for x in o["excludes"]:
                dropped += next((p["names"] for p in cmd["options"] if x in p["names"]), [x])
            for n in o["names"]:
                k = key + "|" + n
                kind[k] = o["value"]
                if o["choices"]:
                    values[k] = " ".join(o["choices"])
                if o["excludes"]:
                    excludes[k] = " ".join(dropped)
        opts[key] = " ".join(shown)
        for i, p in enumerate(cmd["positionals"]):
            k = key + "|#" + str(i)
            kind[k] = p["value"]
            if p["choices"]:
                values[k] = " ".join(p["choices"])

    def table(var, d):
        rows = ["    [%s]=%s" % (sh_quote(k), sh_quote(v)) for k, v in sorted(d.items())]
        return "  local -A %s=(\n%s\n  )" % (var, "\n".join(rows))

    tables = "\n".join(table(v, d) for v, d in (("subs", subs), ("opts", opts), ("through", through),
                                               ("kind", kind), ("values", values), ("excludes", excludes)))
    return COMPLETION % {"name": name, "qname": sh_quote(name), "fn": fn, "tables": tables}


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
    ap.add_argument("--date", default="")
    ap.add_argument("--page")
    ap.add_argument("--doc")
    ap.add_argument("--see-also", nargs="*", default=[])
    a = ap.parse_args(argv[:cut])
    program = argv[cut + 1:]
    if not program:
        sys.exit("clidoc: no program after --")
    root = load_tree(program)
    if a.what == "man":
        sections = []
        if a.page:
            doc = open(a.doc).read().splitlines() if a.doc else []
            sections = page_sections(open(a.page).read().splitlines(), doc)
        text = man(root, a.name, a.version, a.date, a.see_also, sections)
    else:
        text = completion(root, a.name)
    with open(a.out, "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
