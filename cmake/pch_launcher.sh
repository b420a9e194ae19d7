#!/bin/sh
# The compiler launcher of the targets that make a precompiled header.
# g++ is told to include the header whose precompiled form it is making, so
# it looks for "<header>.gch" beside it, and ccache, finding the one an
# earlier build left there, hashes it into the new one's key. A build
# folder that had made the header before then shared no key with a fresh
# clone: the clone made its header again, with other bytes, and every file
# that uses the header missed there too. The old one goes first.
# Called as: pch_launcher.sh ccache c++ ARGS...
out=""
prev=""
for a in "$@"; do
  [ "$prev" = "-o" ] && out=$a
  prev=$a
done
case $out in
  *.gch) rm -f "$out" ;;
esac
exec "$@"
