#!/usr/bin/env bash
# Requests per second through Caddy with the daemon's forward-auth endpoint asked before
# every request, beside the same Caddy site without it, in one run on the loopback of a
# private network namespace (wrk, 16 connections, unlisted client). Prints both and their
# ratio. Usage: scripts/bench-forward-auth.sh [build directory] [seconds] (build/ci, 5).
# Needs root; exits 77 (skipped) without it.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/ci}
seconds=${2:-5}
[[ $build = /* ]] || build=$PWD/$build

# shellcheck source=scripts/lib-nginx-netns.sh
source scripts/lib-nginx-netns.sh
netns_reexec 600 "$0" "$build" "$seconds"

daemon_extra='auth_listen = 127.0.0.1:9414
auth_trusted = 127.0.0.1/32'
netns_start "$build"

caddy_start 8081 <<'CADDY' || exit 1
:8080 {
	forward_auth 127.0.0.1:9414 {
		uri /auth
		copy_headers X-Real-IP
	}
	respond "ok"
}
:8081 {
	respond "ok"
}
CADDY
[[ $(curl -s http://127.0.0.1:8080/) == ok ]] || { echo "forward-auth site does not pass" >&2; exit 1; }

rate() {  # rate <port>: requests per second of one wrk run
  wrk -t1 -c16 -d"${seconds}s" "http://127.0.0.1:$1/" | awk '/^Requests\/sec/ { print $2 }'
}
declare -A total=([8080]=0 [8081]=0)
for round in 1 2; do
  for port in 8081 8080; do
    r=$(rate "$port")
    total[$port]=$(awk -v a="${total[$port]}" -v b="$r" 'BEGIN { print a + b }')
  done
done
alone=$(awk -v t="${total[8081]}" 'BEGIN { printf "%.0f", t / 2 }')
gated=$(awk -v t="${total[8080]}" 'BEGIN { printf "%.0f", t / 2 }')
echo "Caddy alone:                  $alone requests/s"
echo "Caddy with webgated forward-auth: $gated requests/s ($(awk -v g="$gated" -v a="$alone" 'BEGIN { printf "%.0f", 100 * g / a }')%)"
