#!/bin/sh
# Builds the HTTP/1.1 request reader's fuzz target with clang and runs it
# for a bounded time (default 30 s). Usage: run.sh [seconds] [build-dir]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../../.." && pwd)
secs=${1:-30}
build=${2:-$root/build-fuzz}
corpus="$build/rez-http1-fuzz-corpus"
mkdir -p "$corpus"
# Seeds: byte 0 picks the limits, byte 1 the pieces, then one connection.
printf '\006\001PUT /a HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhelloGET /b HTTP/1.0\r\n\r\n' >"$corpus/seed-keepalive"
printf '\006\002POST /h HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n4;x=1\r\nwiki\r\n0\r\nX-Sum: 1\r\n\r\n' >"$corpus/seed-chunked"
printf '\206\003POST /x HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\nContent-Length: 3\r\n\r\nabc' >"$corpus/seed-codings"
printf '\002\004GET http://127.0.0.1:7421/api/health?x=1 HTTP/1.1\r\nHost: a\r\nHost: b\r\nX-Fold: a\r\n b\r\n\r\n' >"$corpus/seed-absolute"
exec "$root/scripts/fuzz" rez_http1_fuzz "$secs" "$build" "$corpus"
