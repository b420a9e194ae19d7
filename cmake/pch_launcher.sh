#!/bin/sh
# The compiler launcher of the targets that make a precompiled header.
# g++ is told to include the header whose precompiled form it is making, so
# it looks for "<header>.gch" beside it, and ccache, finding the one an
# earlier build left there, hashes it into the new one's key. A build
# folder that had made the header before then shared no key with a fresh
# clone: the clone made its header again, with other bytes, and every file
# that uses the header missed there too. The old one goes first.
#
# A clang header ("<header>.pch") names the absolute paths of the files it
# was made from, so its bytes differ from one folder to the next, and
# ccache, hashing them into the key of every file that uses it, would find
# nothing another clone compiled. Beside it goes "<header>.pch.sum", which
# ccache hashes instead (pch_external_checksum): what the header was made
# of, the same in every clone. That is the command, with this folder and
# the source tree written as names, and the contents of every file it read
# (its dependency file lists them), in that order.
# Called as: pch_launcher.sh SOURCE_DIR [env ...] ccache c++ ARGS...
src=$1
shift
out=""
deps=""
prev=""
for a in "$@"; do
  [ "$prev" = "-o" ] && out=$a
  [ "$prev" = "-MF" ] && deps=$a
  prev=$a
done
case $out in
  *.gch) rm -f "$out"; exec "$@" ;;
  *.pch) rm -f "$out" "$out.sum" ;;
  *) exec "$@" ;;
esac
"$@" || exit $?
[ -n "$deps" ] && [ -f "$deps" ] || exit 0
here=$(pwd)
# The two folders, written as names.
named() { sed -e "s|$here|@build|g" -e "s|$src|@source|g"; }
{
  for a in "$@"; do
    printf '%s\n' "$a"
  done | named
  # The dependency file: "target: dep dep \" lines; every dependency's
  # bytes, in the order given.
  sed -e 's/^[^:]*://' -e 's/\\$//' "$deps" | tr ' ' '\n' | sed '/^$/d' | while read -r f; do
    printf '%s\n' "$f" | named
    cat "$f"
  done
} | sha256sum > "$out.sum.tmp" && mv "$out.sum.tmp" "$out.sum"
