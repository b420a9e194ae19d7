#!/bin/sh
# Builds the terminal emulator's fuzz target with clang and runs it for a
# bounded time (default 60 s). Usage: rez-term/fuzz/run.sh [seconds] [build-dir]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
secs=${1:-60}
build=${2:-$root/build-fuzz}
corpus="$build/rez-term-fuzz-corpus"
mkdir -p "$corpus"
# Seeds: real-looking output.
printf '\033]7;file:///home/me\033\\\033]133;A\007$ ls\r\n\033[01;34mdir\033[0m\r\n' >"$corpus/seed-shell"
printf '\033[?1049h\033[1;24r\033[H\033[2J\033(0lqk\033(B\033[7m nano \033[27m\033[?1049l' >"$corpus/seed-tui"
printf '\033[38:2::1:2:3m\344\270\255e\314\201\033]7501;state=working:id=a\007\033]9;4;1;5\007' >"$corpus/seed-agent"
printf '\376\376\050\010abcdefghij\376\376\002\002xyz' >"$corpus/seed-resize"
exec "$root/scripts/fuzz" rez_term_fuzz "$secs" "$build" "$corpus"
