#!/usr/bin/env bash
# Solve time of the proof of work in headless Chromium through nginx, one daemon with
# captcha_provider = pow per difficulty, all on the loopback of a private network namespace
# (tests/browser/pow_bench.js prints the figures; docs/BENCHMARKS.md, "Proof of work").
# Usage: scripts/bench-pow-browser.sh [build directory] [runs] [bits...]
#   defaults: build/ci, 20 runs, 12 16 18 19 20 22. Run scripts/test-browser.sh once first: it
#   installs the pinned browser driver into the build directory. Needs root.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/ci}
[[ $build = /* ]] || build=$PWD/$build
runs=${2:-20}
shift $(($# < 2 ? $# : 2))
bits=("$@")
((${#bits[@]})) || bits=(12 16 18 19 20 22)
[[ -d $build/browser/node_modules/playwright-core ]] ||
  { echo "no browser driver in $build/browser: run scripts/test-browser.sh first" >&2; exit 1; }

# shellcheck source=scripts/lib-nginx-netns.sh
source scripts/lib-nginx-netns.sh
netns_reexec 1800 "$0" "$build" "$runs" "${bits[@]}"
for b in "${bits[@]}"; do
  nginx_extra+="location /pow$b/ { webgate_socket @WORK@/run/pow-$b.sock; proxy_pass http://127.0.0.1:8091; }"$'\n'
done
netns_start "$build"
for b in "${bits[@]}"; do
  sed -e "s|^socket = .*|socket = $work/run/pow-$b.sock|" \
    -e "s|^log = .*|log = $work/pow-$b.log|" \
    -e "s|^captcha_check_path = .*|captcha_check_path = /pow$b/captchacheck|" \
    "$work/webgated.ini" >"$work/pow-$b.ini"
  printf 'captcha_provider = pow\npow_difficulty = %s\n' "$b" >>"$work/pow-$b.ini"
  "$build/src/webgated/webgated" -f "$work/pow-$b.ini" >"$work/pow-$b.out" 2>&1 &
  pids+=("$!")
  wait_for 5 test -S "$work/run/pow-$b.sock" || { cat "$work/pow-$b.out" >&2; exit 1; }
done
NODE_PATH=$build/browser/node_modules node tests/browser/pow_bench.js \
  "http://127.0.0.1:$nginx_port" "$runs" "${bits[@]}"
