#!/usr/bin/env bash
# Two web servers, one memory: two nginx servers with the webgate module, each with a webgated
# of its own, both daemons on one redis-server, all on the loopback of a private network
# namespace. A client that gets the splash page from one server and sends its answer to the
# other ends on the protected page with the cookie, which the first server honours too; a
# captcha solved at one server lets the client through the other.
# Usage: scripts/test-cluster.sh [build directory holding src/webgated/webgated]  (build/ci)
# Needs root; exits 77 (skipped) without it.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/ci}
[[ $build = /* ]] || build=$PWD/$build

# shellcheck source=scripts/lib-nginx-netns.sh
source scripts/lib-nginx-netns.sh
netns_reexec 120 "$0" "$build"
command -v redis-server >/dev/null || { echo "FAIL: redis-server is not installed" >&2; exit 1; }

daemon=$build/src/webgated/webgated
[[ -x $daemon ]] || { echo "no daemon at $daemon" >&2; exit 1; }
ip link set lo up
work=$(mktemp -d /tmp/webgate-cluster-XXXXXX)
trap netns_cleanup EXIT
netns_module "$build"
mkdir -p "$work/www"

ipset restore <<'EOF'
create c.gray hash:net family inet
add c.gray 192.0.2.77
create c.splash hash:net family inet
add c.splash 192.0.2.88
EOF

redis-server --port 0 --unixsocket "$work/redis.sock" --unixsocketperm 700 --save '' \
  --appendonly no --dir "$work" --logfile "$work/redis.log" &
pids+=($!)
wait_for 5 test -S "$work/redis.sock" || { echo "FAIL: redis-server did not start" >&2; exit 1; }

# A captcha verification service that accepts every answer.
python3 - <<'EOF' &
import http.server
class Pass(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        body = b'{"success": true}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
http.server.HTTPServer(("127.0.0.1", 8093), Pass).serve_forever()
EOF
pids+=($!)

# The site behind both servers shows the client address and the UID cookie it was handed.
cat >"$work/site.conf" <<EOF
pid $work/site.pid;
error_log $work/site-error.log;
daemon off;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  server {
    listen 127.0.0.1:8091;
    default_type text/plain;
    location / { return 200 "protected real-ip=\$http_x_real_ip cookie=\$cookie_gfsplashuid\n"; }
  }
}
EOF
nginx -p "$work" -c "$work/site.conf" -e "$work/site-error.log" &
pids+=($!)

# start_node NAME PORT: a daemon and an nginx server in front of it, as on one web server.
start_node() {
  local name=$1 port=$2 dir=$work/$1
  mkdir -p "$dir/run" "$dir/proxies"
  : >"$dir/domains.conf"
  : >"$dir/custom.conf"
  echo '{"items":[]}' >"$dir/proxies/description.json"
  cat >"$dir/webgated.ini" <<EOF
log = $dir/webgated.log
socket = $dir/run/webgated.sock
shared_key_file = $dir/key
user_name = root
sentry = off
request_timeout_ms = 1000
response_timeout_ms = 500
ipset_workers_num = 2
whitelist_domains_path = $dir/domains.conf
custom_proxies_path = $dir/custom.conf
whitelist_description_path = $dir/proxies/description.json
translations_dir = $root/packaging/translations
captcha_index_file = $root/packaging/captcha/index.html
captcha_head_file = $root/packaging/captcha/head.tpl
captcha_body_file = $root/packaging/captcha/body.tpl
whitelist_ipset = c.none
blacklist_ipset = c.none
graylist_ipset = c.gray
splash_ipset = c.splash
remote_proxy_ipset = c.none
ignorelist_ipset = c.none
splash_enabled = true
splash_validate_path = /splashcheck
splash_validate_arg = gfidchk
captcha_check_path = /captchacheck
captcha_server = http://127.0.0.1:8093/siteverify
splash_cookie_trusted_key = the-trusted-key-of-this-cluster
splash_cookie_untrusted_key = the-untrusted-key-of-this-cluster
state_store = unix://$work/redis.sock
EOF
  "$daemon" -f "$dir/webgated.ini" >"$dir/daemon.out" 2>&1 &
  pids+=($!)
  wait_for 5 test -S "$dir/run/webgated.sock" || {
    cat "$dir/daemon.out" "$dir/webgated.log" >&2 || true
    echo "FAIL: daemon $name did not open its socket" >&2
    exit 1
  }
  cat >"$dir/nginx.conf" <<EOF
load_module $module;
worker_processes 1;
user root root;
pid $dir/nginx.pid;
error_log $dir/error.log info;
daemon off;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  set_real_ip_from 127.0.0.1;
  real_ip_header X-Test-Client;
  server {
    listen 127.0.0.1:$port;
    webgate on;
    webgate_socket $dir/run/webgated.sock;
    webgate_timeout 2s;
    location / { proxy_pass http://127.0.0.1:8091; }
  }
}
EOF
  nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" &
  pids+=($!)
}

start_node a 8090
start_node b 8190
for port in 8090 8190 8091 8093; do
  wait_for 5 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" 2>/dev/null ||
    { echo "FAIL: nothing listens on $port" >&2; exit 1; }
done

jar=$work/cookies
# get <port> <client> <path> [curl options...]: prints the status; body and headers in files.
get() {
  local port=$1 client=$2 path=$3
  shift 3
  curl -s --max-time 10 -o "$work/body.out" -D "$work/headers.out" -w '%{http_code}' \
    -H "X-Test-Client: $client" "$@" "http://127.0.0.1:$port$path" || echo "curl-failed"
}
header() { grep -i "^$1:" "$work/headers.out" | head -1 | cut -d' ' -f2- | tr -d '\r'; }
html=(-H 'Accept: text/html,application/xhtml+xml')

# The splash page from A; its sum computed by node, as a browser would.
status=$(get 8090 192.0.2.88 "/page?from=cluster" "${html[@]}" -c "$jar")
[[ $status == 200 ]] || fail "splash page from A: status $status"
sum=$(splash_sum) || fail "no challenge in A's splash page: $(head -c 300 "$work/body.out")"

# The answer goes to B, which knows the challenge only through the store. The stored URL is
# on A's host, so B sends the client to the same path and query on its own host.
status=$(get 8190 192.0.2.88 "/splashcheck?gfidchk=$sum" -b "$jar" -c "$jar")
[[ $status == 302 ]] || fail "answer at B: status $status, want 302: $(head -c 300 "$work/body.out")"
[[ $(header Location) == "http://127.0.0.1:8190/page?from=cluster" ]] || fail "answer at B sends to '$(header Location)'"
[[ $(header Set-Cookie) == gfsplashuid=* ]] || fail "answer at B sets '$(header Set-Cookie)'"
status=$(get 8190 192.0.2.88 "/page?from=cluster" -b "$jar" "${html[@]}")
[[ $status == 200 ]] && grep -qF "protected real-ip=192.0.2.88 cookie=" "$work/body.out" ||
  fail "after the answer at B: status $status: $(head -c 300 "$work/body.out")"
# The same keys on both servers: A honours B's cookie.
status=$(get 8090 192.0.2.88 "/page?from=cluster" -b "$jar" "${html[@]}")
[[ $status == 200 ]] && grep -qF "protected real-ip=192.0.2.88 cookie=" "$work/body.out" ||
  fail "A with B's cookie: status $status: $(head -c 300 "$work/body.out")"
# The challenge is spent on every server.
status=$(get 8090 192.0.2.88 "/splashcheck?gfidchk=$sum")
[[ $status == 404 ]] || fail "second answer at A: status $status, want 404"

# A captcha solved at A lets the client through B.
status=$(get 8190 192.0.2.77 /page "${html[@]}")
[[ $status == 200 ]] && grep -q 'id="captcha-form"' "$work/body.out" ||
  fail "captcha page from B: status $status"
status=$(get 8090 192.0.2.77 "/captchacheck?captcha_value=token" "${html[@]}")
[[ $status == 302 ]] || fail "captcha answer at A: status $status, want 302"
status=$(get 8190 192.0.2.77 /page "${html[@]}")
[[ $status == 200 ]] && grep -qF "protected real-ip=192.0.2.77" "$work/body.out" ||
  fail "B after the captcha at A: status $status: $(head -c 300 "$work/body.out")"

if ((failures)); then
  for name in a b; do
    echo "--- $name: webgated log" >&2
    tail -20 "$work/$name/webgated.log" >&2
  done
  exit 1
fi
echo "cluster: all checks passed"
