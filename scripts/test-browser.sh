#!/usr/bin/env bash
# Headless Chromium through nginx with the webgate module, webgated on real kernel sets, all on
# the loopback of a private network namespace: a splash-listed client ends on the protected
# page with the UID cookie, the default captcha page renders without script errors, and under
# /pow/, served by a second daemon with captcha_provider = pow at its default difficulty, a
# gray-listed client's browser solves the proof of work and ends on the protected page.
# Usage: scripts/test-browser.sh [build directory] [directory for the page screenshots]
#   The build directory holds src/webgated/webgated (default build/ci); Playwright is
#   installed there from tests/browser/package-lock.json. Screenshots are kept only when a
#   directory is given (docs/images to refresh the ones in the README).
# Needs root; exits 77 (skipped) without it.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/ci}
[[ $build = /* ]] || build=$PWD/$build
shots=${2:-}
[[ -z $shots || $shots = /* ]] || shots=$PWD/$shots

# The browser driver, pinned by the lock file, is installed outside the namespace (it needs
# the registry) into the build directory, never into the source tree.
if [[ ${WEBGATE_IN_NETNS:-} != 1 && $(id -u) -eq 0 ]]; then
  command -v npm >/dev/null || { echo "FAIL: npm is needed to install the browser driver" >&2; exit 1; }
  mkdir -p "$build/browser"
  if ! cmp -s tests/browser/package-lock.json "$build/browser/package-lock.json" ||
    [[ ! -d $build/browser/node_modules/playwright-core ]]; then
    cp tests/browser/package.json tests/browser/package-lock.json "$build/browser/"
    (cd "$build/browser" && timeout 300 npm ci --no-audit --no-fund --ignore-scripts >/dev/null)
  fi
fi

# shellcheck source=scripts/lib-nginx-netns.sh
source scripts/lib-nginx-netns.sh
netns_reexec 300 "$0" "$build" "$shots"
# The proof-of-work daemon answers for /pow/ on a socket of its own, with its own check path;
# under /pow-strict/ the site forbids workers, so the page has to search by itself.
nginx_extra='location /pow/ { webgate_socket @WORK@/run/webgated-pow.sock; proxy_pass http://127.0.0.1:8091; }
    location /pow-strict/ {
      webgate_socket @WORK@/run/webgated-pow.sock;
      add_header Content-Security-Policy "worker-src '"'none'"'" always;
      proxy_pass http://127.0.0.1:8091;
    }'
netns_start "$build"
sed -e "s|^socket = .*|socket = $work/run/webgated-pow.sock|" \
  -e "s|^log = .*|log = $work/webgated-pow.log|" \
  -e "s|^captcha_check_path = .*|captcha_check_path = /pow/captchacheck|" \
  "$work/webgated.ini" >"$work/webgated-pow.ini"
echo "captcha_provider = pow" >>"$work/webgated-pow.ini"
"$build/src/webgated/webgated" -f "$work/webgated-pow.ini" >"$work/daemon-pow.out" 2>&1 &
pids+=("$!")
wait_for 5 test -S "$work/run/webgated-pow.sock" || {
  cat "$work/daemon-pow.out" "$work/webgated-pow.log" >&2 || true
  echo "FAIL: the proof-of-work daemon did not open its socket" >&2
  exit 1
}

out=$work/shots
status=0
NODE_PATH=$build/browser/node_modules timeout 120 node tests/browser/pages.js \
  "http://127.0.0.1:$nginx_port" "$out" || status=$?
for name in splash-page captcha-page pow-page; do
  # A PNG file begins with these eight bytes.
  [[ $(head -c 8 "$out/$name.png" 2>/dev/null | od -An -tx1 | tr -d ' \n') == 89504e470d0a1a0a ]] ||
    fail "no screenshot $name.png"
done
if ((status != 0 || failures != 0)); then
  echo "--- nginx error log" >&2
  tail -20 "$work/error.log" >&2
  echo "--- daemon log" >&2
  tail -20 "$work/webgated.log" >&2
  echo "--- proof-of-work daemon log" >&2
  tail -20 "$work/webgated-pow.log" >&2
  exit 1
fi
if [[ -n $shots ]]; then
  mkdir -p "$shots"
  cp "$out/splash-page.png" "$out/captcha-page.png" "$out/pow-page.png" "$shots/"
  echo "screenshots in $shots"
fi
echo "browser test: all checks passed"
