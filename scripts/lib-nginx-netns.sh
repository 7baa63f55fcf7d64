# shellcheck shell=bash
# Shared set-up of the scripts that run webgated and nginx with the module on the loopback of
# a private network namespace (test-nginx.sh, test-browser.sh, bench-nginx.sh). Source it from
# the repository root after `set -euo pipefail`.
#
# netns_reexec SECONDS SCRIPT ARGS...  as root, runs SCRIPT again inside a network namespace of
#                                      its own, killed after SECONDS; without root exits 77.
# netns_start BUILD                    brings up the loopback, the sets, the daemon and nginx.
#
# Addresses (nginx's realip module takes the client address from the X-Test-Client header):
#   192.0.2.10 white, 198.51.100.0/24 black, 192.0.2.77 and 192.0.2.78 gray (captcha),
#   192.0.2.88 splash, 192.0.2.99 in a blocked country; any other address is in no list.
# nginx listens on 127.0.0.1:8090 with the module on (the site behind it, on 8091, answers
# "protected real-ip=<X-Real-IP> cookie=<UID cookie>"); /off/ has the module off; /static/ and
# /static-off/ serve a small file with the module on and off. Set nginx_extra (nginx
# directives) before netns_start to add locations to the 8090 server, and daemon_extra
# (configuration lines) to add keys to the daemon's configuration; in both, @WORK@ stands
# for the private directory.
#
# After netns_start: root, work (a private directory removed on exit), daemon_pid, pids (all
# processes to stop on exit; add yours), module, socket. fail() counts failures.

root=$PWD
nginx_port=8090
nginx_extra=${nginx_extra:-}
daemon_extra=${daemon_extra:-}
nginx_workers=${nginx_workers:-1}
failures=0
pids=()
work=

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

netns_reexec() {
  local seconds=$1 script=$2
  shift 2
  [[ ${WEBGATE_IN_NETNS:-} = 1 ]] && return 0
  if [[ $(id -u) -ne 0 ]]; then
    echo "SKIP: $(basename "$script") needs root to make a private network namespace" >&2
    exit 77
  fi
  # nginx, curl, Caddy, redis-server, node, chromium, wrk: a script run on its own gets them.
  bash "$root/scripts/install-test-deps.sh"
  # Everything runs in a namespace of its own and is bounded in time.
  exec env WEBGATE_IN_NETNS=1 timeout -k 5 "$seconds" unshare --net -- bash "$script" "$@"
}

netns_cleanup() {
  [[ -n $work && -f $work/nginx.pid ]] && kill "$(cat "$work/nginx.pid")" 2>/dev/null
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [[ -n $work ]] && rm -rf "$work"
}

# wait_for SECONDS COMMAND...: runs COMMAND every 50 ms until it succeeds; fails after SECONDS.
wait_for() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.05
  done
}

# The module: WEBGATE_NGINX_MODULE names a built one; otherwise it is built into the build
# directory, again whenever a file of nginx/ is newer than it.
netns_module() {
  local build=$1
  module=${WEBGATE_NGINX_MODULE:-}
  [[ -n $module ]] && return 0
  module=$build/nginx-module/ngx_http_webgate_module.so
  if [[ ! -f $module || -n $(find nginx -type f -newer "$module" -print -quit) ]]; then
    bash scripts/build-nginx-module.sh "$build/nginx-module" >/dev/null
  fi
}

netns_start() {
  local build=$1
  [[ $build = /* ]] || build=$root/$build
  local daemon=$build/src/webgated/webgated
  [[ -x $daemon ]] || { echo "no daemon at $daemon" >&2; exit 1; }

  ip link set lo up
  work=$(mktemp -d /tmp/webgate-nginx-XXXXXX)
  trap netns_cleanup EXIT
  netns_module "$build"

  # The sets; the country set is blocked by a firewall rule.
  ipset restore <<'EOF'
create w.white hash:net family inet
add w.white 192.0.2.10
create w.black hash:net family inet
add w.black 198.51.100.0/24
create w.gray hash:net family inet
add w.gray 192.0.2.77
add w.gray 192.0.2.78
create w.splash hash:net family inet
add w.splash 192.0.2.88
create w.country-xx hash:net family inet
add w.country-xx 192.0.2.99
EOF
  iptables-legacy -A INPUT -m set --match-set w.country-xx src -j DROP

  mkdir -p "$work/proxies" "$work/run" "$work/www"
  # example.com and a.wild.example are names of the gated server below; elsewhere.example
  # is served elsewhere.
  printf 'example.com\na.wild.example\nelsewhere.example\n' >"$work/domains.conf"
  : >"$work/custom.conf"
  echo '{"items":[]}' >"$work/proxies/description.json"
  echo "static file" >"$work/www/index.html"
  socket=$work/run/webgated.sock
  cat >"$work/webgated.ini" <<EOF
log = $work/webgated.log
socket = $socket
shared_key_file = $work/key
user_name = root
sentry = off
request_timeout_ms = 1000
response_timeout_ms = 500
ipset_workers_num = 2
whitelist_domains_path = $work/domains.conf
custom_proxies_path = $work/custom.conf
whitelist_description_path = $work/proxies/description.json
translations_dir = $root/packaging/translations
captcha_index_file = $root/packaging/captcha/index.html
captcha_head_file = $root/packaging/captcha/head.tpl
captcha_body_file = $root/packaging/captcha/body.tpl
whitelist_ipset = w.white
blacklist_ipset = w.black
graylist_ipset = w.gray
splash_ipset = w.splash
remote_proxy_ipset = w.none
ignorelist_ipset = w.none
splash_enabled = true
captcha_check_path = /captchacheck
splash_validate_path = /splashcheck
splash_validate_arg = gfidchk
${daemon_extra//@WORK@/$work}
EOF
  "$daemon" -f "$work/webgated.ini" >"$work/daemon.out" 2>&1 &
  daemon_pid=$!
  pids+=("$daemon_pid")
  wait_for 5 test -S "$socket" || {
    cat "$work/daemon.out" "$work/webgated.log" >&2 || true
    echo "FAIL: the daemon did not open its socket" >&2
    exit 1
  }

  cat >"$work/nginx.conf" <<EOF
load_module $module;
worker_processes $nginx_workers;
# The sockets live in a private directory of the test run.
user root root;
pid $work/nginx.pid;
error_log $work/error.log info;
events { worker_connections 1024; }
http {
  access_log off;
  # For locations that log the gate's decision (the module's variables).
  log_format webgate_decisions '\$http_x_test_client \$webgate_action \$webgate_status \$status';
  large_client_header_buffers 4 64k;
  # Header names written with "_" pass, as where an operator turned them on: the module
  # must still leave one X-Real-IP of its own.
  underscores_in_headers on;
  client_body_temp_path $work/body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  set_real_ip_from 127.0.0.1;
  real_ip_header X-Test-Client;

  # The protected site: it shows the client address and the UID cookie it was handed.
  server {
    listen 127.0.0.1:8091;
    default_type text/plain;
    location / { return 200 "protected real-ip=\$http_x_real_ip cookie=\$cookie_gfsplashuid\n"; }
  }

  server {
    listen 127.0.0.1:$nginx_port;
    server_name 127.0.0.1 protected.example example.com *.wild.example;
    webgate on;
    webgate_socket $socket;
    # The module's default: room for a reload (the stop, the 2-second pause, a start).
    webgate_timeout 5s;
    add_header X-Webgate-Real-IP \$webgate_real_ip;
    location / { proxy_pass http://127.0.0.1:8091; }
    location /sorry/ {
      error_page 403 /apology;
      proxy_pass http://127.0.0.1:8091;
    }
    location = /apology { proxy_pass http://127.0.0.1:8091; }
    location /off/ { webgate off; proxy_pass http://127.0.0.1:8091; }
    # A static file, served by nginx itself: what the module costs, without a site behind.
    location /static/ { alias $work/www/; }
    location /static-off/ { webgate off; alias $work/www/; }
${nginx_extra//@WORK@/$work}
  }
}
EOF
  nginx -p "$work" -c "$work/nginx.conf" -e "$work/error.log"
  wait_for 5 test -s "$work/nginx.pid" || { echo "FAIL: nginx did not start" >&2; exit 1; }
}

# caddy_start: runs Caddy on the Caddyfile read from standard input (global options that
# keep it off the admin port and off certificates come first); fails when port $1 does not
# answer within 10 s.
caddy_start() {
  local port=$1
  mkdir -p "$work/caddy"
  { printf '{\n\tadmin off\n\tauto_https off\n}\n'; cat; } >"$work/Caddyfile"
  HOME=$work/caddy XDG_DATA_HOME=$work/caddy XDG_CONFIG_HOME=$work/caddy \
    caddy run --config "$work/Caddyfile" --adapter caddyfile >"$work/caddy.log" 2>&1 &
  pids+=($!)
  wait_for 10 curl -s -o /dev/null "http://127.0.0.1:$port/" || {
    cat "$work/caddy.log" >&2
    return 1
  }
}

# splash_sum: the answer to the splash page in $work/body.out, computed by node as a browser
# would from the page's two expressions.
splash_sum() {
  python3 - "$work/body.out" <<'PY' | node
import re, sys
page = open(sys.argv[1]).read()
west = re.search(r"var west = (.*?);\n", page).group(1)
east = re.search(r"var east = (.*?);\n", page).group(1)
print("var west = %s; var east = %s; console.log(String(west + east));" % (west, east))
PY
}
