#!/usr/bin/env bash
# Sets up the automation engine n8n for this user: n8n 1.123.81 (the newest
# release that runs on Node 20; 2.x needs Node 24) installed with npm into a
# prefix of the user's own, never as root and never with `npm -g`, and linked
# as ~/.local/bin/n8n, where the service's fresh search path finds it.
#
#   REZ_N8N_PREFIX   where the package goes (default ~/.local/share/rez-n8n-cli)
#   REZ_N8N_VERSION  the version to install (default 1.123.81)
set -euo pipefail

version="${REZ_N8N_VERSION:-1.123.81}"
prefix="${REZ_N8N_PREFIX:-$HOME/.local/share/rez-n8n-cli}"
bin_dir="$HOME/.local/bin"

if [ "$(id -u)" = "0" ]; then
  echo "run this as your own user, not as root: n8n is installed into your home folder" >&2
  exit 1
fi
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  echo "Node.js 20 or newer (with npm) is needed first: install it from your system's packages" >&2
  exit 1
fi
major="$(node -p 'process.versions.node.split(".")[0]')"
if [ "$major" -lt 20 ]; then
  echo "Node.js $(node --version) is too old for n8n $version: it needs Node.js 20 or newer" >&2
  exit 1
fi

echo "installing n8n $version into $prefix"
mkdir -p "$prefix" "$bin_dir"
npm install --prefix "$prefix" --no-fund --no-audit --omit=dev "n8n@$version"
ln -sfn "$prefix/node_modules/.bin/n8n" "$bin_dir/n8n"
echo "n8n $("$bin_dir/n8n" --version) is installed as $bin_dir/n8n"
