#!/usr/bin/env bash
# End to end of error reports: a webgated built with a DSN that points at a capture server on
# the loopback of a private network namespace. An error the daemon logs ("bad ip addr")
# must arrive as an event with the host facts; with `sentry = off` nothing may arrive.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: needs root for a private network namespace" >&2
  exit 77
fi

if [ "${1:-}" != "--in-namespace" ]; then
  build=build/sentry
  # A tree of its own for the built-in DSN; -O1 -g1 compiles in about half the time of -O2 -g
  # and still gives the symbolised frames the report must carry.
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Check \
    -DCMAKE_C_FLAGS_CHECK="-O1 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_CHECK="-O1 -g1 -DNDEBUG" \
    -DWEBGATED_TESTS=OFF -DWEBGATED_BENCH=OFF \
    -DWEBGATED_SENTRY_DSN=http://publickey@127.0.0.1:39017/42 \
    -DWEBGATED_PUBLIC_IP_URL=http://127.0.0.1:39018/ip >/dev/null
  cmake --build "$build" -j2 --target webgated gatecheck
  exec timeout 120 unshare --net -- "$0" --in-namespace "$build"
fi

build=$2
ip link set lo up
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The capture server: every POST body to the Sentry port is appended to events.txt; the
# public-address port answers a fixed address.
python3 - "$work" <<'PY' &
import http.server, socketserver, sys, threading
work = sys.argv[1]
class Sentry(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        with open(work + "/events.txt", "ab") as out:
            out.write(self.headers.get("X-Sentry-Auth", "").encode() + b"\n" + body + b"\n")
        self.send_response(200); self.end_headers(); self.wfile.write(b'{"id":"x"}')
    def log_message(self, *args): pass
class Ip(Sentry):
    def do_GET(self):
        self.send_response(200); self.end_headers(); self.wfile.write(b"192.0.2.200")
for port, handler in ((39017, Sentry), (39018, Ip)):
    server = socketserver.ThreadingTCPServer(("127.0.0.1", port), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
threading.Event().wait()
PY
pids+=($!)
sleep 1

run_daemon() {  # $1: value of the sentry key
  cat > "$work/webgated.ini" <<INI
log = $work/webgated.log
socket = $work/run/webgated.sock
shared_key_file = $work/key
user_name = root
sentry = $1
whitelist_domains_path = $work/domains.conf
whitelist_description_path = $work/none.json
translations_dir = packaging/translations
captcha_index_file = packaging/captcha/index.html
captcha_head_file = packaging/captcha/head.tpl
captcha_body_file = packaging/captcha/body.tpl
INI
  "$build/src/webgated/webgated" -f "$work/webgated.ini" 2>>"$work/stderr" &
  daemon=$!
  for _ in $(seq 100); do [ -S "$work/run/webgated.sock" ] && break; sleep 0.05; done
  "$build/src/gatecheck/gatecheck" -s "$work/run/webgated.sock" not-an-address >/dev/null
  kill -TERM "$daemon"
  wait "$daemon"
  rm -f "$work/run/webgated.sock"
}

fail() { echo "test-sentry: $*" >&2; cat "$work/webgated.log" >&2 || true; exit 1; }

run_daemon on
[ -s "$work/events.txt" ] || fail "no event arrived with sentry on"
grep -q 'bad ip addr' "$work/events.txt" || fail "the event lacks the message"
grep -q 'sentry_key=publickey' "$work/events.txt" || fail "no authentication header"
grep -q '192.0.2.200' "$work/events.txt" || fail "no server_ip tag"
grep -q '"N/A"' "$work/events.txt" || fail "no user N/A"
grep -q '"breadcrumbs"' "$work/events.txt" || fail "no breadcrumbs"
grep -q 'sentry error reporting enabled.' "$work/events.txt" || fail "no breadcrumb of the earlier info line"
grep -q '"frames"' "$work/events.txt" || fail "no stack trace"
grep -q 'sentry error reporting enabled.' "$work/webgated.log" || fail "no 'enabled' line"

: > "$work/events.txt"
run_daemon off
[ ! -s "$work/events.txt" ] || fail "an event arrived with sentry off"
grep -q 'sentry error reporting disabled.' "$work/webgated.log" || fail "no 'disabled' line"
echo "test-sentry: passed"
