# shellcheck shell=bash
# Helpers shared by the machine's scripts; sourced, not run.

prog=${0##*/}

die() {
  echo "$prog: $*" >&2
  exit 1
}

log() {
  echo "$prog: $*" >&2
}

# Absolute path of directory $1, created if missing.
abs_dir() {
  mkdir -p "$1" && (cd "$1" && pwd)
}

# Copies $1 to $2 unless $2 already has the same bytes, so that the target's
# timestamp moves only on a real change.
install_if_changed() {
  [[ -f $1 ]] || die "missing $1"
  cmp -s "$1" "$2" 2>/dev/null && return 0
  cp -f "$1" "$2.tmp" && mv -f "$2.tmp" "$2"
}

# extract_archive DIR NAME DEST: extracts DIR/NAME-*.tar.* (one archive whose
# top directory is NAME) to DEST/NAME and prints that path. DEST/NAME.stamp
# holds the archive's sha256; an unchanged archive is not extracted again. A
# changed one replaces the whole tree, with fresh timestamps so that make
# rebuilds from it.
extract_archive() {
  local dir=$1 name=$2 dest=$3 archives=() archive found='' sum stamp
  shopt -s nullglob
  archives=("$dir/$name"-*.tar.*)
  shopt -u nullglob
  for archive in "${archives[@]}"; do
    [[ $archive == *.asc || $archive == *.sig ]] && continue
    [[ -z $found ]] || die "more than one $name archive in $dir"
    found=$archive
  done
  [[ -n $found ]] || die "no $name-*.tar.* archive in $dir (set THIRD_PARTY)"
  archive=$found
  sum=$(sha256sum "$archive" | cut -d' ' -f1)
  stamp=$dest/$name.stamp
  if [[ -d $dest/$name && -f $stamp && $(cat "$stamp") == "$sum" ]]; then
    echo "$dest/$name"
    return 0
  fi
  log "extracting ${archive##*/}"
  mkdir -p "$dest"
  rm -rf "${dest:?}/$name" "$dest/.$name.tmp" "$stamp"
  mkdir "$dest/.$name.tmp"
  tar -xf "$archive" --touch -C "$dest/.$name.tmp"
  [[ -d $dest/.$name.tmp/$name ]] || die "${archive##*/} has no top directory $name/"
  mv "$dest/.$name.tmp/$name" "$dest/$name"
  rmdir "$dest/.$name.tmp" 2>/dev/null || rm -rf "$dest/.$name.tmp"
  echo "$sum" >"$stamp"
  echo "$dest/$name"
}

# archive_version DIR NAME: the version an archive's name carries
# (NAME-VERSION.tar.*), e.g. 4.10.0-257-gd5001fe0a.
archive_version() {
  local f
  for f in "$1/$2"-*.tar.*; do
    [[ $f == *.asc || $f == *.sig ]] && continue
    f=${f##*/}
    f=${f#"$2"-}
    echo "${f%.tar.*}"
    return 0
  done
  die "no $2-*.tar.* archive in $1 (set THIRD_PARTY)"
}

# archive_commit DIR NAME: the commit an archive made by `git archive`
# records in its pax header, or nothing.
archive_commit() {
  local f
  for f in "$1/$2"-*.tar.*; do
    [[ $f == *.asc || $f == *.sig ]] && continue
    "${PYTHON3:-python3}" - "$f" <<'PY' 2>/dev/null || true
import re, sys, tarfile
with tarfile.open(sys.argv[1]) as t:
    c = t.pax_headers.get("comment", "")
print(c if re.fullmatch(r"[0-9a-f]{40}", c) else "")
PY
    return 0
  done
}
