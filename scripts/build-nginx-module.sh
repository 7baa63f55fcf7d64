#!/usr/bin/env bash
# Builds the nginx dynamic module against the installed Debian nginx, from a copy of the
# configure tree that the nginx-dev package ships (the system tree is never written to).
# Usage: scripts/build-nginx-module.sh [output directory]   (default build/nginx)
# The result is <output>/ngx_http_webgate_module.so.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=${1:-build/nginx}
src=/usr/share/nginx/src
if [[ ! -x $src/configure ]]; then
  echo "nginx-dev is not installed ($src/configure is missing): run scripts/install-test-deps.sh or apt-get install nginx-dev" >&2
  exit 1
fi
mkdir -p "$out"
out=$(cd "$out" && pwd)
rm -rf "$out/tree"
cp -a "$src" "$out/tree"
cd "$out/tree"
# The flags Debian built its nginx with: a module must be configured the same way to load.
# shellcheck disable=SC1091
source ./conf_flags
./configure "${NGX_CONF_FLAGS[@]}" --add-dynamic-module="$root/nginx" >"$out/configure.log" 2>&1 ||
  { tail -30 "$out/configure.log" >&2; exit 1; }
make -j1 -f objs/Makefile modules >"$out/make.log" 2>&1 || { tail -40 "$out/make.log" >&2; exit 1; }
cp objs/ngx_http_webgate_module.so "$out/"
echo "$out/ngx_http_webgate_module.so"
