#!/usr/bin/env bash
# Installs what the build needs, builds, and runs webgated on the demo configuration inside
# a private network namespace holding a few sample sets. Ctrl-C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" != "--in-namespace" ]; then
  bash scripts/install-deps.sh
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DWEBGATED_TESTS=OFF -DWEBGATED_BENCH=OFF
  cmake --build build/release -j2 --target webgated gatecheck
  exec unshare --net -- "$0" --in-namespace
fi

ip link set lo up
ipset restore < packaging/demo/sets.ipset
mkdir -p .demo/run
[ -s .demo/key ] || head -c 24 /dev/urandom | base64 > .demo/key
bin=build/release/src
"$bin/webgated/webgated" -f packaging/demo/webgated.ini &
daemon=$!
trap 'kill -TERM $daemon 2>/dev/null; wait $daemon' EXIT INT TERM

for _ in $(seq 50); do [ -S .demo/run/webgated.sock ] && break; sleep 0.1; done
ask() {
  printf '%-28s' "gatecheck $1:"
  "$bin/gatecheck/gatecheck" -s .demo/run/webgated.sock "$1" && status=0 || status=$?
  echo "  (exit status $status)"
}
echo "webgated is running (pid $daemon) in a private network namespace; log: .demo/webgated.log"
ask 192.0.2.10    # whitelisted
ask 198.51.100.7  # blacklisted
ask 203.0.113.66  # blacklisted through the list:set demo.ipv4.drop.sync
ask 192.0.2.1     # in no list
ask 192.0.2.77    # gray-listed: captcha (gatecheck sends no Accept header, so CAPTCHA_BADATYPES)
ask 192.0.2.88    # splash-listed: the JavaScript challenge page
echo
echo "Ask it yourself from another shell in this namespace:"
echo "  nsenter --net=/proc/$daemon/ns/net $bin/gatecheck/gatecheck -s .demo/run/webgated.sock 192.0.2.1"
echo "Press Ctrl-C to stop."
wait $daemon
