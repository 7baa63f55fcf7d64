#!/usr/bin/env bash
# End-to-end test of the nginx module: webgated on real kernel sets and nginx with the module,
# both on the loopback of a private network namespace, asked with curl. nginx's realip module
# takes the client address from the X-Test-Client header, so one client plays every address.
# Usage: scripts/test-nginx.sh [build directory holding src/webgated/webgated]  (build/ci)
# The module is built into the build directory unless WEBGATE_NGINX_MODULE names a built one.
# Needs root; exits 77 (skipped) without it.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/ci}
[[ $build = /* ]] || build=$PWD/$build

# shellcheck source=scripts/lib-nginx-netns.sh
source scripts/lib-nginx-netns.sh
netns_reexec 400 "$0" "$build"

# Locations of this test only: an absent daemon, a stand-in daemon, a silent one; those
# ending in -echo proxy to a site that shows every X-Real-IP header it is handed.
nginx_extra='
    location /down/ {
      webgate_socket @WORK@/run/missing.sock;
      proxy_pass http://127.0.0.1:8091;
    }
    location /down-refuse/ {
      webgate_socket @WORK@/run/missing.sock;
      webgate_unreachable refuse;
      proxy_pass http://127.0.0.1:8091;
    }
    location /fake/ {
      webgate_socket @WORK@/run/fake.sock;
      webgate_locale de;
      proxy_pass http://127.0.0.1:8091;
    }
    location /fake-ka/ {
      webgate_socket @WORK@/run/fake-keep.sock;
      webgate_keepalive 8;
      proxy_pass http://127.0.0.1:8091;
    }
    location /fake-refuse/ {
      webgate_socket @WORK@/run/fake.sock;
      webgate_unreachable refuse;
      proxy_pass http://127.0.0.1:8091;
    }
    location /silent/ {
      webgate_socket @WORK@/run/silent.sock;
      webgate_timeout 1500ms;
      proxy_pass http://127.0.0.1:8091;
    }
    location /echo/ { proxy_pass http://127.0.0.1:8092; }
    location /down-echo/ {
      webgate_socket @WORK@/run/missing.sock;
      proxy_pass http://127.0.0.1:8092;
    }
    location /fake-echo/ {
      webgate_socket @WORK@/run/fake.sock;
      proxy_pass http://127.0.0.1:8092;
    }
    location /sorry-echo/ {
      error_page 403 /apology-echo;
      proxy_pass http://127.0.0.1:8092;
    }
    location = /apology-echo { proxy_pass http://127.0.0.1:8092; }
    location /refuse/ {
      webgate_unreachable refuse;
      proxy_pass http://127.0.0.1:8091;
    }
    location /logged/ {
      access_log @WORK@/decisions.log webgate_decisions;
      proxy_pass http://127.0.0.1:8091;
    }
    location /logged-down/ {
      webgate_socket @WORK@/run/missing.sock;
      access_log @WORK@/decisions.log webgate_decisions;
      proxy_pass http://127.0.0.1:8091;
    }
    location /ka/ {
      webgate_socket @WORK@/run/keep.sock;
      webgate_keepalive 8;
      proxy_pass http://127.0.0.1:8091;
    }
    location /ka-stale-refuse/ {
      webgate_socket @WORK@/run/stale.sock;
      webgate_keepalive 8;
      webgate_unreachable refuse;
      proxy_pass http://127.0.0.1:8091;
    }
    location /ka-refuse/ {
      webgate_socket @WORK@/run/keep.sock;
      webgate_keepalive 8;
      webgate_unreachable refuse;
      proxy_pass http://127.0.0.1:8091;
    }
    location /kb/ {
      webgate_socket @WORK@/run/keep.sock;
      webgate_keepalive 8;
      webgate_batch 16;
      proxy_pass http://127.0.0.1:8091;
    }
    location /kb-refuse/ {
      webgate_socket @WORK@/run/keep.sock;
      webgate_keepalive 8;
      webgate_batch 16;
      webgate_unreachable refuse;
      proxy_pass http://127.0.0.1:8091;
    }
    location /kb64-refuse/ {
      webgate_socket @WORK@/run/keep.sock;
      webgate_keepalive 64;
      webgate_batch 64;
      webgate_unreachable refuse;
      proxy_pass http://127.0.0.1:8091;
    }
    location /stale-kb-refuse/ {
      webgate_socket @WORK@/run/stale.sock;
      webgate_keepalive 8;
      webgate_batch 16;
      webgate_unreachable refuse;
      proxy_pass http://127.0.0.1:8091;
    }
    location /fake-kb-refuse/ {
      webgate_socket @WORK@/run/fake-keep.sock;
      webgate_keepalive 8;
      webgate_batch 16;
      webgate_unreachable refuse;
      proxy_pass http://127.0.0.1:8091;
    }'
# The kept-alive socket, with an idle limit short enough to be passed within the test.
daemon_extra='keepalive_socket = @WORK@/run/keep.sock
keepalive_idle_ms = 1000'
netns_start "$build"

# A socket that takes connections and never answers, for the time limit.
python3 - "$work/run/silent.sock" <<'EOF' &
import socket, sys, time
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind(sys.argv[1])
s.listen(64)
held = []
while True:
    c, _ = s.accept()
    held.append(c)
EOF
pids+=($!)

# A stand-in daemon with answers the real one gives rarely, and that echoes the question.
python3 nginx/tests/fake-webgated.py "$work/run/fake.sock" &
pids+=($!)
# The same answering question after question on one connection.
python3 nginx/tests/fake-webgated.py "$work/run/fake-keep.sock" --keep "$work/fake-keep.accepts" &
pids+=($!)
# A keep-alive stand-in that closes every connection as its second question arrives.
python3 nginx/tests/fake-webgated.py "$work/run/stale.sock" --stale "$work/stale.accepts" &
pids+=($!)

# A site that shows every X-Real-IP header it is handed (nginx's $http_x_real_ip shows only
# the first), and whether a header X-Injected came along.
python3 - <<'EOF' &
import http.server

class Echo(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = "x-real-ip=" + ",".join(self.headers.get_all("X-Real-IP") or [])
        if self.headers.get_all("X-Injected"):
            body += " X-Injected"
        body = (body + "\n").encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass

http.server.ThreadingHTTPServer(("127.0.0.1", 8092), Echo).serve_forever()
EOF
pids+=($!)


# get <client address> <path> [curl options...]: prints the status; the body is in
# $work/body.out and the headers in $work/headers.out.
get() {
  local client=$1 path=$2
  shift 2
  curl -s --max-time 10 -o "$work/body.out" -D "$work/headers.out" -w '%{http_code}' \
    -H "X-Test-Client: $client" "$@" "http://127.0.0.1:8090$path" || echo "curl-failed"
}
header() { grep -i "^$1:" "$work/headers.out" | head -1 | cut -d' ' -f2- | tr -d '\r'; }

# expect <name> <wanted status> <client> <path> [body text] [curl options...]
expect() {
  local name=$1 want=$2 client=$3 path=$4 text=${5:-}
  shift 4
  [[ $# -gt 0 ]] && shift
  local got
  got=$(get "$client" "$path" "$@")
  if [[ $got != "$want" ]]; then
    fail "$name: status $got, want $want"
  elif [[ -n $text ]] && ! grep -qF -- "$text" "$work/body.out"; then
    fail "$name: body lacks '$text': $(head -c 300 "$work/body.out")"
  elif grep -qi '^X-Injected:' "$work/headers.out"; then
    fail "$name: the answer carries a header line the daemon smuggled in"
  fi
}

html=(-H 'Accept: text/html,application/xhtml+xml')
#      name                     status client         path                   body text
expect "white list"             200  192.0.2.10     /page                  "protected"
expect "unknown address"        200  192.0.2.1      /page?a=1              "protected real-ip=192.0.2.1"
expect "black list"             403  198.51.100.5   /page
expect "blocked country"        403  192.0.2.99     /page
expect "gray list page"         200  192.0.2.77     /page                  'id="captcha-form"'  "${html[@]}"
expect "gray list, no html"     406  192.0.2.77     /page                  ""  -H "Accept: application/json"
expect "empty captcha answer"   400  192.0.2.77     /captchacheck
expect "splash page"            200  192.0.2.88     /page                  "<script"           "${html[@]}"
expect "unknown splash answer"  404  192.0.2.88     "/splashcheck?gfidchk=12345"
expect "gray list page, POST"   200  192.0.2.77     /page                  'id="captcha-form"'  "${html[@]}" --data "a=1"
# The error page of a refusal is reached by an internal redirect: not asked about again.
expect "error page of a refusal" 403 198.51.100.5  /sorry/x               "protected"
expect "module off"             200  198.51.100.5   /off/x                 "protected real-ip="
expect "daemon down: pass"      200  198.51.100.5   /down/x                "protected"
expect "daemon down: refuse"    503  198.51.100.5   /down-refuse/x

# Configuration errors: a location switched on without a socket; a batch of more than one
# question where connections are not kept (the daemon's socket for one question a
# connection would answer only the first); a batch size out of range.
# bad_conf <name> <sed expression> <error text>
bad_conf() {
  sed "$2" "$work/nginx.conf" >"$work/bad.conf"
  if nginx -t -p "$work" -c "$work/bad.conf" -e "$work/bad.log" 2>"$work/bad.err"; then
    fail "configuration $1 was accepted"
  elif ! grep -qF "$3" "$work/bad.err"; then
    fail "configuration $1: $(cat "$work/bad.err")"
  fi
}
bad_conf "without webgate_socket" "s|webgate_socket $work/run/webgated.sock;||" 'no "webgate_socket" is set'
bad_conf "batching without keep-alive" '/location \/kb\/ {/,/}/s|webgate_keepalive 8;||' \
  '"webgate_batch" above 1 needs "webgate_keepalive"'
bad_conf "a batch of 0" 's|webgate_batch 16;|webgate_batch 0;|' 'must be from 1 to 1024'
bad_conf "a batch of 1025" 's|webgate_batch 16;|webgate_batch 1025;|' 'must be from 1 to 1024'

# ---- against the stand-in daemon ----
for _ in $(seq 100); do [[ -S $work/run/fake.sock && -S $work/run/fake-keep.sock ]] && break; sleep 0.05; done

# The question carries every field, the headers in the order sent.
expect "echo" 200 192.0.2.5 "/fake/echo?captcha_value=tok%2Fen%20x&b=2" "" \
  -A "ua-test" -H "Cookie: a=1; gfsplashuid=UID123; z=2" -H "X-First: one" -H "X-Second: two"
[[ $(header X-Fake) == echo ]] || fail "the answer's headers are not on the page"
python3 - "$work/body.out" <<'PY' || fail "the question sent: $(cat "$work/body.out")"
import json, sys
q = json.load(open(sys.argv[1]))
want = {
    "ip": "192.0.2.5", "ua": "ua-test", "uid": "UID123", "captcha": "tok/en x",
    "url": "http://127.0.0.1:8090/fake/echo?captcha_value=tok%2Fen%20x&b=2",
    "host": "127.0.0.1", "locale": "de",
}
bad = {k: q.get(k) for k, v in want.items() if q.get(k) != v}
names = [h[0] for h in q["header"]]
if names != ["Host", "User-Agent", "Accept", "X-Test-Client", "Cookie", "X-First", "X-Second"]:
    bad["header names"] = names
if ["X-Second", "two"] not in q["header"]:
    bad["header values"] = q["header"]
if q["keys"] != [1, 2, 3, 4] + [5] * len(names) + [6, 7, 8]:
    bad["field order"] = q["keys"]
if bad:
    print(bad, file=sys.stderr)
    sys.exit(1)
PY

expect "pass with X-Real-IP"    200 192.0.2.5 /fake/pass "protected real-ip=203.0.113.9"
[[ $(header X-Webgate-Real-IP) == 203.0.113.9 ]] || fail "\$webgate_real_ip is '$(header X-Webgate-Real-IP)'"

expect "splash solved"          302 192.0.2.5 /fake/splashpass
[[ $(header Location) == "http://127.0.0.1:8090/landing?x=1" ]] || fail "splash redirect to '$(header Location)'"
[[ $(header Set-Cookie) == "gfsplashuid=abc; Path=/; HttpOnly" ]] || fail "splash cookie '$(header Set-Cookie)'"

expect "captcha solved"         302 192.0.2.5 /fake/captchapass "" -e "http://127.0.0.1:8090/shop?item=3"
[[ $(header Location) == "http://127.0.0.1:8090/shop?item=3" ]] || fail "captcha back to '$(header Location)'"
expect "captcha solved, foreign referer" 302 192.0.2.5 /fake/captchapass "" -e "http://127.0.0.1:8090.evil.example/"
[[ $(header Location) == "http://127.0.0.1:8090/" ]] || fail "foreign referer followed: '$(header Location)'"
expect "captcha solved, no referer" 302 192.0.2.5 /fake/captchapass
[[ $(header Location) == "http://127.0.0.1:8090/" ]] || fail "captcha back without referer to '$(header Location)'"

#      name                          status client     path
expect "status FAIL: pass"           400  192.0.2.5  /fake/fail
expect "status FAIL: refuse"         400  192.0.2.5  /fake-refuse/fail
expect "malformed answer: pass"      200  192.0.2.5  /fake/garbage       "protected"
expect "malformed answer: refuse"    503  192.0.2.5  /fake-refuse/garbage
expect "answer without ip: refuse"   503  192.0.2.5  /fake-refuse/noip
expect "answer for another address: pass"   200  192.0.2.5  /fake/otherip "protected real-ip=192.0.2.5"
expect "answer for another address: refuse" 503  192.0.2.5  /fake-refuse/otherip
expect "hung up: pass"               200  192.0.2.5  /fake/hangup        "protected"
expect "hung up: refuse"             503  192.0.2.5  /fake-refuse/hangup
expect "unknown action"              500  192.0.2.5  /fake/unknownaction

# An answer that arrives in pieces, the first a single byte of its length, is put together.
expect "answer in three writes"            200  192.0.2.5  /fake/split         "protected real-ip=203.0.113.9"
expect "answer in three writes, kept alive" 200 192.0.2.5  /fake-ka/split      "protected real-ip=203.0.113.9"
# Bytes after an answer on a kept connection are never read as the next question's answer
# (here a DENY): the connection they came on is not kept, so the next question opens one.
accepts_before=$(grep -c '^accepted' "$work/fake-keep.accepts")
expect "answer with a frame after it"      200  192.0.2.5  /fake-ka/surplus    "protected real-ip=203.0.113.9"
for i in 1 2 3; do
  expect "question $i after the extra frame" 200 192.0.2.5 /fake-ka/pass       "protected real-ip=203.0.113.9"
done
accepts_after=$(grep -c '^accepted' "$work/fake-keep.accepts")
((accepts_after - accepts_before == 1)) ||
  fail "after an answer with a frame after it: $((accepts_after - accepts_before)) new connections for 4 questions, want 1"

# A question still waiting for its answer when nginx is reloaded: the old worker answers it,
# then closes the connection rather than caching it, and leaves without a socket left open.
old_worker=$(pgrep -P "$(cat "$work/nginx.pid")")
get 192.0.2.5 /fake-ka/slow >"$work/slow.status" &
slow_get=$!
sleep 0.3
kill -HUP "$(cat "$work/nginx.pid")"
wait "$slow_get" || true
if [[ $(cat "$work/slow.status") != 200 ]] || ! grep -qF "protected real-ip=203.0.113.9" "$work/body.out"; then
  fail "question in flight at a reload: status $(cat "$work/slow.status"), $(head -c 200 "$work/body.out")"
fi
wait_for 5 bash -c "! kill -0 $old_worker 2>/dev/null" || fail "the old worker did not leave"
! grep -q "open socket" "$work/error.log" || fail "the old worker left a socket open: $(grep "open socket" "$work/error.log")"

# A question too large for the daemon's frame is not sent.
big=$(head -c 40000 /dev/zero | tr '\0' a)
expect "question too large"          431  192.0.2.5  /fake-refuse/echo "" -H "X-Big1: $big" -H "X-Big2: $big"
grep -q "too large to ask about" "$work/error.log" || fail "too large question not logged"

# The largest question the daemon reads (65,534 bytes) is asked; one byte more is not.
pad() { head -c "$1" /dev/zero | tr '\0' p; }
get 192.0.2.5 /fake/size -H "X-Pad: $(pad 30000)" >/dev/null
size=$(sed -n 's/^size=\([0-9]*\)$/\1/p' "$work/body.out")
fill=$((30000 + 65534 - ${size:-0}))
expect "question of 65,534 bytes"    200  192.0.2.5  /fake/size  "size=65534"  -H "X-Pad: $(pad "$fill")"
expect "question of 65,535 bytes"    431  192.0.2.5  /fake/size  ""            -H "X-Pad: $(pad $((fill + 1)))"

# ---- against webgated ----
# The address the daemon decided for reaches the site and the variable, replacing any
# X-Real-IP that the client sent.
# A whitelisted client's pass carries no X-Real-IP header: its own is replaced all the same.
# So is one written X_Real_IP, which FastCGI and CGI-style upstreams read as the same.
for client in 192.0.2.1 192.0.2.10; do
  for own in 'X-Real-IP: 10.9.9.9' 'X_Real_IP: 10.9.9.9'; do
    get "$client" /page -H "$own" >/dev/null
    grep -qF "real-ip=$client " "$work/body.out" || fail "$client: client's $own not replaced: $(cat "$work/body.out")"
    [[ $(header X-Webgate-Real-IP) == "$client" ]] || fail "$client: \$webgate_real_ip is '$(header X-Webgate-Real-IP)'"
  done
done

# ---- attacks on the gate ----
# Each row is a request a client can send to get past the gate, or a daemon answer that
# would make nginx write lines of its making, and the answer it must get. Only a whitelisted
# domain that nginx really serves, and broken answers under webgate_unreachable pass (which
# then hand the site the client address nginx sees), reach the site.
long_host=$(head -c 21200 /dev/zero | tr '\0' a)   # three times in a page: over 65,535 bytes
amp_host=$(head -c 6000 /dev/zero | tr '\0' '&')   # "&amp;" in a page, five times larger
long_ua=$(head -c 33000 /dev/zero | tr '\0' u)      # counted twice: field and header
for i in $(seq 800); do printf 'X-H%d: %080d\n' "$i" "$i"; done >"$work/many-headers"
abs=(--request-target http://protected.example/page -H "Host: example.com")
#      name                                        status client        path                body text            curl options
# A Host port nginx ignores but a URL parser refuses; the decision is made all the same.
expect "gray, Host x:abc"                          200  192.0.2.77    /page               'id="captcha-form"'  "${html[@]}" -H "Host: x:abc"
expect "gray, Host [::1]:abc"                      200  192.0.2.77    /page               'id="captcha-form"'  "${html[@]}" -H "Host: [::1]:abc"
expect "splash, Host x:abc"                        200  192.0.2.88    /page               "<script"            "${html[@]}" -H "Host: x:abc"
# A URL the daemon cannot parse: status FAIL, refused.
expect "gray, bad escape in the fragment"          400  192.0.2.77    /page               ""                   "${html[@]}" --request-target "/page#%zz"
expect "splash, bad escape in the fragment"        400  192.0.2.88    /page               ""                   "${html[@]}" --request-target "/page#%zz"
# A Host that a URL parser reads as the whitelisted domain names none of the server's names:
# nginx serves it as its default server, and it is decided as such.
expect "gray, Host x@whitelisted"                  200  192.0.2.77    /page               'id="captcha-form"'  "${html[@]}" -H "Host: x@example.com"
expect "splash, Host x@whitelisted:port"           200  192.0.2.88    /page               "<script"            "${html[@]}" -H "Host: x@example.com:8090"
expect "gray, Host whitelisted?"                   200  192.0.2.77    /page               'id="captcha-form"'  "${html[@]}" -H "Host: example.com?"
expect "gray, Host whitelisted#"                   200  192.0.2.77    /page               'id="captcha-form"'  "${html[@]}" -H "Host: example.com#"
# Nor can a Host the server does not name swell the page past a frame: the page names the
# server's own name.
expect "gray, long Host"                           200  192.0.2.77    /page               'id="captcha-form"'  "${html[@]}" -H "Host: $long_host"
expect "gray, Host of ampersands"                  200  192.0.2.77    /page               'id="captcha-form"'  "${html[@]}" -H "Host: $amp_host"
# A question too large to send: refused whether the daemon is there or not.
expect "black, two 40 kB headers"                  431  198.51.100.5  /page               ""                   -H "X-Big1: $big" -H "X-Big2: $big"
expect "black, 800 small headers"                  431  198.51.100.5  /page               ""                   -H "@$work/many-headers"
expect "black, 33 kB User-Agent"                   431  198.51.100.5  /page               ""                   -A "$long_ua"
expect "black, big headers, daemon down: pass"     431  198.51.100.5  /down/x             ""                   -H "X-Big1: $big" -H "X-Big2: $big"
expect "black, big headers, daemon down: refuse"   431  198.51.100.5  /down-refuse/x      ""                   -H "X-Big1: $big" -H "X-Big2: $big"
# An absolute request line names the host nginx serves; the Host header does not.
expect "gray, absolute URI, whitelisted Host"      200  192.0.2.77    /page               'id="captcha-form"'  "${html[@]}" "${abs[@]}"
expect "splash, absolute URI, whitelisted Host"    200  192.0.2.88    /page               "<script"            "${html[@]}" "${abs[@]}"
expect "gray, absolute URI with port"              200  192.0.2.77    /page               'id="captcha-form"'  "${html[@]}" --request-target http://PROTECTED.example:8090/page -H "Host: example.com"
expect "gray, whitelisted absolute URI"            200  192.0.2.77    /page               "protected real-ip="  "${html[@]}" --request-target http://example.com/page -H "Host: protected.example"
expect "gray, whitelisted Host as nginx reads it"  200  192.0.2.77    /page               "protected real-ip="  "${html[@]}" -H "Host: EXAMPLE.com."
# A whitelisted domain that this server does not name: nginx serves it as its default
# server all the same, so the question names the server's own name.
expect "gray, Host whitelisted elsewhere"          200  192.0.2.77    /page               'id="captcha-form"'  "${html[@]}" -H "Host: elsewhere.example"
expect "splash, Host whitelisted elsewhere"        200  192.0.2.88    /page               "<script"            "${html[@]}" -H "Host: elsewhere.example"
expect "gray, absolute URI whitelisted elsewhere"  200  192.0.2.77    /page               'id="captcha-form"'  "${html[@]}" --request-target http://elsewhere.example/page -H "Host: example.com"
expect "gray, whitelisted by a wildcard name"      200  192.0.2.77    /page               "protected real-ip="  "${html[@]}" -H "Host: a.wild.example"
# Status FAIL is the question's fault, whatever webgate_unreachable says (rows above);
# a header that nginx cannot write is the daemon's: the answer counts as malformed.
expect "CR in a header value"                      200  192.0.2.5     /fake/cr-value      "protected real-ip=192.0.2.5"
expect "CR in a header value: refuse"              503  192.0.2.5     /fake-refuse/cr-value
expect "LF in a header name"                       200  192.0.2.5     /fake/lf-name       "protected real-ip=192.0.2.5"
expect "NUL in a header value"                     200  192.0.2.5     /fake/nul-value     "protected real-ip=192.0.2.5"
expect "header without a name"                     200  192.0.2.5     /fake/empty-name    "protected real-ip=192.0.2.5"
expect "header without a name: refuse"             503  192.0.2.5     /fake-refuse/empty-name
expect "CR LF in the redirect"                     200  192.0.2.5     /fake/crlf-location "protected real-ip=192.0.2.5"
expect "CR LF in the redirect's cookie"            503  192.0.2.5     /fake-refuse/crlf-cookie
grep -q "with a header that cannot be sent" "$work/error.log" || fail "a header that cannot be sent not logged"
grep -q "could not handle the request of 192.0.2.77 (status 1): refusing it" "$work/error.log" ||
  fail "status FAIL not logged"

# The site is handed exactly one X-Real-IP, the address the gate stands for, however many
# the client sent and whichever way the request goes through: the daemon's header, its
# decided address (a whitelisted client), no daemon, a refusal's error page served by the
# site, and a daemon whose address would carry a header of its own.
wait_for 5 curl -s -o /dev/null http://127.0.0.1:8092/ || fail "the echoing site did not start"
# seen_real_ip <name> <wanted X-Real-IP list> <client> <path> [curl options...]
seen_real_ip() {
  local name=$1 want=$2 client=$3 path=$4
  shift 4
  get "$client" "$path" "$@" >/dev/null
  [[ $(cat "$work/body.out") == "x-real-ip=$want" ]] ||
    fail "$name: the site was handed $(head -c 300 "$work/body.out")"
}
two=(-H "X-Real-IP: 10.9.9.9" -H "X-Real-IP: 10.8.8.8")
head -30 "$work/many-headers" >"$work/30-headers"   # nginx keeps headers in parts of 20
apart=(-H "X-Real-IP: 10.9.9.9" -H "@$work/30-headers" -H "X-Real-IP: 10.8.8.8")
three=(-H "X-Real-IP: 10.9.9.9" -H "x-real-ip: 10.8.8.8" -H "X-REAL-IP: 10.7.7.7")
#            name                               site sees     client        path
seen_real_ip "two, default pass"                192.0.2.1     192.0.2.1     /echo/x                         "${two[@]}"
seen_real_ip "three, default pass"              192.0.2.1     192.0.2.1     /echo/x                         "${three[@]}"
seen_real_ip "two 30 headers apart"             192.0.2.1     192.0.2.1     /echo/x                         "${apart[@]}"
seen_real_ip "two, whitelisted"                 192.0.2.10    192.0.2.10    /echo/x                         "${two[@]}"
seen_real_ip "three, the daemon's own address"  203.0.113.9   192.0.2.5     /fake-echo/pass                 "${three[@]}"
seen_real_ip "none, daemon down"                192.0.2.1     192.0.2.1     /down-echo/x
seen_real_ip "two, daemon down"                 192.0.2.1     192.0.2.1     /down-echo/x                    "${two[@]}"
seen_real_ip "three, daemon down"               192.0.2.1     192.0.2.1     /down-echo/x                    "${three[@]}"
seen_real_ip "two, refusal's error page"        198.51.100.5  198.51.100.5  /sorry-echo/x                   "${two[@]}"
seen_real_ip "CR LF in the daemon's header"     192.0.2.5     192.0.2.5     /fake-echo/crlf-real-ip         "${two[@]}"
seen_real_ip "CR LF in the decided address"     192.0.2.5     192.0.2.5     /fake-echo/crlf-real-ip-field

# The whole splash flow: the page's sum (computed by node, as a browser would), the redirect
# back with the UID cookie, and the protected page reached with that cookie.
jar=$work/cookies
get 192.0.2.88 "/page?from=splash" "${html[@]}" -c "$jar" >/dev/null
sum=$(splash_sum) || fail "no challenge in the splash page: $(head -c 300 "$work/body.out")"
expect "splash answer" 302 192.0.2.88 "/splashcheck?gfidchk=$sum" "" -b "$jar" -c "$jar"
[[ $(header Location) == "http://127.0.0.1:8090/page?from=splash" ]] || fail "splash answer sends to '$(header Location)'"
[[ $(header Set-Cookie) == gfsplashuid=* ]] || fail "splash answer sets '$(header Set-Cookie)'"
expect "after the splash" 200 192.0.2.88 "/page?from=splash" "protected real-ip=192.0.2.88 cookie=" -b "$jar" -H 'X-Real-IP: 10.9.9.9'

# A splash page asked for under a Host the client chose (nginx's default server takes any):
# its answer on the site sends the client to the stored path on the site, not to that host.
get 192.0.2.88 "/page?from=evil" "${html[@]}" -H "Host: evil.example" >/dev/null
evil_sum=$(splash_sum) || fail "no challenge in the splash page for evil.example"
expect "splash answer for a foreign Host" 302 192.0.2.88 "/splashcheck?gfidchk=$evil_sum"
[[ $(header Location) == "http://127.0.0.1:8090/page?from=evil" ]] || fail "splash answer for a foreign Host sends to '$(header Location)'"

# A UID cookie minted with the built-in trusted key, which ships in the source: the daemon
# replaced it with a random key of its own, so the cookie buys nothing.
minted=$(python3 - <<'PY'
import hashlib, time
exp = str(int(time.time()) + 3600)
digest = hashlib.sha1(("192.0.2.88" + "mint/1.0" + "q7VmR2xKc9TzLw4NbH6s" + exp).encode()).hexdigest()
print("%s.%s.1" % (digest, exp))
PY
)
expect "cookie minted with the built-in key" 200 192.0.2.88 /page "<script" "${html[@]}" -A "mint/1.0" -b "gfsplashuid=$minted"
grep -q 'msg="cookie key left at its built-in value: a random key is used until the process ends" key=splash_cookie_trusted_key' \
  "$work/webgated.log" || fail "the replaced cookie key is not named in the log"

# $webgate_action and $webgate_status put the decision into the access log.
for row in "192.0.2.1 /logged/x" "198.51.100.5 /logged/x" "192.0.2.77 /logged/x" \
  "192.0.2.1 /logged-down/x"; do
  read -r client path <<<"$row"
  get "$client" "$path" "${html[@]}" >/dev/null
done
get 192.0.2.5 /logged/x -H "X-Big1: $big" -H "X-Big2: $big" >/dev/null
want_log=$'192.0.2.1 PASS OK 200\n198.51.100.5 DENY OK 403\n192.0.2.77 CAPTCHA OK 200\n192.0.2.1 unreachable - 200\n192.0.2.5 not_asked - 431'
[[ $(cat "$work/decisions.log" 2>/dev/null) == "$want_log" ]] ||
  fail "access log of decisions: $(cat "$work/decisions.log" 2>/dev/null)"

# Pages are never cached, and say which challenge they are to a script that asked for data.
get 192.0.2.77 /page "${html[@]}" >/dev/null
[[ $(header Cache-Control) == *no-store* ]] || fail "captcha page cacheable: '$(header Cache-Control)'"
[[ $(header Content-Type) == text/html* ]] || fail "captcha page type '$(header Content-Type)'"
[[ $(header X-Webgate-Challenge) == captcha ]] || fail "captcha page marked '$(header X-Webgate-Challenge)'"
get 192.0.2.88 /page "${html[@]}" >/dev/null
[[ $(header Cache-Control) == *no-store* ]] || fail "splash page cacheable: '$(header Cache-Control)'"
[[ $(header X-Webgate-Challenge) == splash ]] || fail "splash page marked '$(header X-Webgate-Challenge)'"
get 192.0.2.1 /page >/dev/null
[[ -z $(header X-Webgate-Challenge) ]] || fail "a passed request marked '$(header X-Webgate-Challenge)'"

# Many clients at once: every allowed request passes, none is lost or refused.
seq 400 | awk '{ print "10.1." int($1 / 250) "." ($1 % 250) + 1 }' |
  xargs -P 40 -I{} curl -s --max-time 10 -o /dev/null -w '%{http_code}\n' \
    -H "X-Test-Client: {}" "http://127.0.0.1:8090/page?from={}" >"$work/load.out" 2>/dev/null || true
statuses=$(sort "$work/load.out" | uniq -c | tr -s ' ' | tr '\n' ';')
[[ $statuses == " 400 200;" ]] || fail "400 parallel requests answered: $statuses"

# Load for a few seconds from allowed addresses (white, then in no list): every answer is
# a 2xx and no connection fails. wrk counts only 4xx/5xx as errors, so a script counts the rest.
cat >"$work/status.lua" <<'EOF'
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) non2xx = 0 end
function response(status, headers, body)
  if status < 200 or status > 299 then non2xx = non2xx + 1 end
end
function done(summary, latency, requests)
  local bad = 0
  for _, t in ipairs(threads) do bad = bad + t:get("non2xx") end
  local e = summary.errors
  io.write(string.format("result requests=%d non2xx=%d socket_errors=%d\n", summary.requests,
    bad, e.connect + e.read + e.write + e.timeout))
end
EOF
for client in 192.0.2.10 192.0.2.1; do
  if ! timeout 30 wrk -t 2 -c 32 -d 3s --timeout 5s -s "$work/status.lua" \
      -H "X-Test-Client: $client" "http://127.0.0.1:8090/page?load" >"$work/wrk.out" 2>&1; then
    fail "wrk from $client: $(cat "$work/wrk.out")"
    continue
  fi
  requests='' non2xx='' socket_errors=''
  read -r requests non2xx socket_errors < <(sed -n 's/^result requests=\([0-9]*\) non2xx=\([0-9]*\) socket_errors=\([0-9]*\)$/\1 \2 \3/p' "$work/wrk.out") || true
  if [[ -z $requests ]] || ((requests < 100 || non2xx != 0 || socket_errors != 0)); then
    fail "load from $client: requests=${requests:-?} non-2xx=${non2xx:-?} socket errors=${socket_errors:-?}: $(cat "$work/wrk.out")"
  fi
done

# A daemon that never answers: the request passes after the time limit, and the loop keeps
# serving other clients meanwhile.
start=$(date +%s%N)
get 198.51.100.5 /silent/x >"$work/silent.status" &
slow=$!
sleep 0.3
t0=$(date +%s%N)
expect "served while another waits" 403 198.51.100.5 /page
t1=$(date +%s%N)
(((t1 - t0) / 1000000 < 1000)) || fail "a request waited $(((t1 - t0) / 1000000)) ms behind a silent daemon"
wait "$slow"
end=$(date +%s%N)
[[ $(cat "$work/silent.status") == 200 ]] || fail "silent daemon: status $(cat "$work/silent.status"), want 200"
elapsed=$(((end - start) / 1000000))
((elapsed >= 1400 && elapsed < 4000)) || fail "silent daemon: answered after $elapsed ms, want about 1500"
grep -q "webgate: no answer" "$work/error.log" || fail "time-out not logged"
grep -q "webgate: passing the request without an answer" "$work/error.log" || fail "pass on failure not logged"

# ---- kept-alive connections ----
# ka_run <path prefix> <rounds>: asks for a white, a black, a gray and an unlisted client
# in turn, <rounds> times; fails on any answer that is not the one its list demands.
ka_run() {
  python3 - "$1" "$2" <<'PY'
import http.client, sys
prefix, rounds = sys.argv[1], int(sys.argv[2])
cases = [("192.0.2.10", 200, "protected"), ("198.51.100.5", 403, ""),
         ("192.0.2.77", 200, 'id="captcha-form"'), ("192.0.2.1", 200, "protected real-ip=192.0.2.1")]
wrong = []
for i in range(rounds):
    for ip, status, text in cases:
        c = http.client.HTTPConnection("127.0.0.1", 8090, timeout=10)
        c.request("GET", "%spage?n=%d" % (prefix, i), headers={"X-Test-Client": ip, "Accept": "text/html"})
        r = c.getresponse()
        body = r.read().decode(errors="replace")
        c.close()
        if r.status != status or text not in body:
            wrong.append("%s got %d" % (ip, r.status))
if wrong:
    print("wrong answers: %d, first: %s" % (len(wrong), wrong[:3]), file=sys.stderr)
    sys.exit(1)
PY
}
# accepts_during <command...>: runs the command with the daemon's accept4 calls traced and
# prints how many connections the daemon accepted meanwhile.
accepts_during() {
  local tasks=() t
  for t in /proc/"$daemon_pid"/task/*; do tasks+=(-p "${t##*/}"); done
  strace -qq -e trace=accept4 -o "$work/accept.trace" "${tasks[@]}" 2>/dev/null &
  local tracer=$!
  sleep 0.5
  "$@" || fail "kept-alive: $* answered wrongly"
  sleep 0.2
  kill "$tracer" 2>/dev/null
  wait "$tracer" 2>/dev/null || true
  # A call that another thread's line interrupts ends on a line of its own ("<... accept4
  # resumed> ... = 9"): every call that returned a descriptor ends in "= <number>".
  grep -cE '= [0-9]+$' "$work/accept.trace" || true
}
errors_before=$(grep -c 'webgate: ' "$work/error.log" || true)
plain=$(accepts_during ka_run / 50)
kept=$(accepts_during ka_run /ka/ 50)
echo "   200 requests: the daemon accepted $plain connections for one per request, $kept kept alive"
((plain >= 200)) || fail "one per request: the daemon accepted $plain connections for 200 requests (is the trace working?)"
((kept <= 20)) || fail "kept alive: the daemon accepted $kept connections for 200 requests"
# Past the daemon's idle limit the cached connections are closed by the daemon: the next
# requests are answered all the same.
sleep 1.5
ka_run /ka/ 3 || fail "kept-alive: wrong answers after the daemon's idle limit"
ka_run /ka-refuse/ 3 || fail "kept-alive, refuse: wrong answers after the daemon's idle limit"
errors_after=$(grep -c 'webgate: ' "$work/error.log" || true)
((errors_after == errors_before)) ||
  fail "kept-alive: nginx logged $((errors_after - errors_before)) webgate errors: $(grep 'webgate: ' "$work/error.log" | tail -3)"

# A cached connection that the daemon closes just as the question arrives: asked again on a
# fresh connection, once, and only that one's outcome counts for webgate_unreachable.
wait_for 5 test -S "$work/run/stale.sock" || fail "the stale stand-in did not start"
for i in 1 2 3; do
  expect "kept alive, closed as asked ($i)" 200 192.0.2.5 /ka-stale-refuse/pass "protected real-ip=203.0.113.9"
done
accepted=$(wc -l <"$work/stale.accepts")
((accepted == 3)) || fail "kept alive, closed as asked: $accepted connections for 3 requests, want 3"
expect "kept alive, closed as asked, then no answer" 503 192.0.2.5 /ka-stale-refuse/hangup
accepted=$(($(wc -l <"$work/stale.accepts") - accepted))
((accepted == 1)) || fail "kept alive, no answer on the fresh connection: $accepted more connections, want exactly 1"

# ---- questions batched on kept-alive connections ----
# burst <path prefix> <path> <threads> <requests each>: each thread asks on an HTTP connection
# of its own as a white, a black, a gray and an unlisted client in turn, every request with a
# tag of its own; prints one line per request as batch_round does, below.
burst() {
  python3 - "$@" <<'PY'
import http.client, sys, threading
prefix, path, threads, each = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
kinds = ["192.0.2.10", "198.51.100.5", "192.0.2.77", "192.0.2.1"]
lines, lock = [], threading.Lock()
def run(t):
    c = http.client.HTTPConnection("127.0.0.1", 8090, timeout=10)
    for i in range(each):
        ip = kinds[(t + i) % len(kinds)]
        tag = "t%d-%d" % (t, i)
        try:
            c.request("GET", "%s%s?tag=%s" % (prefix, path, tag),
                      headers={"X-Test-Client": ip, "Accept": "text/html"})
            r = c.getresponse()
            body = r.read().decode(errors="replace")
            own = ("?tag=%s\"" % tag) in body or ("?tag=%s&" % tag) in body
            got = "%s %d %s" % (ip, r.status, own)
        except Exception as e:
            c = http.client.HTTPConnection("127.0.0.1", 8090, timeout=10)
            got = "%s error %r" % (ip, e)
        with lock:
            lines.append(got)
ts = [threading.Thread(target=run, args=(t,)) for t in range(threads)]
for t in ts: t.start()
for t in ts: t.join()
print("\n".join(lines))
PY
}
# batch_round <path prefix> <paths> <connections> [captcha]: each client connection asks once
# to be accepted and then, with the nginx worker stopped, asks again, so that the worker
# finds every second question in one round of its event loop: one batch, or as many as its
# limits make. Clients are white, black, gray and unlisted in turn, paths (a comma-separated
# list) in turn too, every request with a tag of its own; prints one line per second request: "<client> <status> <own tag found>". On a
# stand-in location ("echo") the page is the question, which must be the request's own: an
# answer handed to the wrong request shows as a foreign tag. With BATCH_PAD=<bytes>, every
# request carries a header of that many bytes; with BATCH_CLIENT=<address>, every request is
# that client's.
batch_round() {
  python3 - "$(pgrep -P "$(cat "$work/nginx.pid")" | head -1)" "$@" <<'PY'
import http.client, os, signal, sys, time
worker, prefix, paths, n = int(sys.argv[1]), sys.argv[2], sys.argv[3].split(","), int(sys.argv[4])
captcha = "&captcha_value=x" if len(sys.argv) > 5 else ""
pad = {"X-Pad": "p" * int(os.environ["BATCH_PAD"])} if os.environ.get("BATCH_PAD") else {}
kinds = ["192.0.2.10", "198.51.100.5", "192.0.2.77", "192.0.2.1"]
if os.environ.get("BATCH_CLIENT"):
    kinds = [os.environ["BATCH_CLIENT"]] * 4
conns = [http.client.HTTPConnection("127.0.0.1", 8090, timeout=15) for _ in range(n)]
for c in conns:
    c.request("GET", "/off/x")
    c.getresponse().read()
os.kill(worker, signal.SIGSTOP)
# Stopped for sure before anything is written: a worker the signal woke may otherwise take
# the first question in a round of its own on the way to stopping.
for _ in range(400):
    with open("/proc/%d/stat" % worker) as f:
        if f.read().rsplit(")", 1)[1].split()[0] == "T":
            break
    time.sleep(0.005)
try:
    for i, c in enumerate(conns):
        c.request("GET", "%s%s?tag=r%d%s" % (prefix, paths[i % len(paths)], i, captcha),
                  headers=dict(pad, **{"X-Test-Client": kinds[i % 4], "Accept": "text/html"}))
finally:
    os.kill(worker, signal.SIGCONT)
for i, c in enumerate(conns):
    try:
        r = c.getresponse()
        body = r.read().decode(errors="replace")
        own = ("?tag=r%d\"" % i) in body or ("?tag=r%d&" % i) in body
        print("%s %d %s" % (kinds[i % 4], r.status, own))
    except Exception as e:
        print("%s error %r" % (kinds[i % 4], e))
PY
}
# answers_wrong <file>: counts the lines whose status is not the one its client's list demands.
answers_wrong() {
  grep -vcE '^(192\.0\.2\.10 200|198\.51\.100\.5 403|192\.0\.2\.77 200|192\.0\.2\.1 200) ' "$1" || true
}
held() { grep -c '^held' "$work/fake-keep.accepts" || true; }
errors_before=$(grep -c 'webgate: ' "$work/error.log" || true)
# The real daemon, a round of 16 and a steady load: every client gets the answer its list
# demands.
batch_round /kb/ page 16 >"$work/kb.out"
wrong=$(answers_wrong "$work/kb.out")
(($(wc -l <"$work/kb.out") == 16 && wrong == 0)) || fail "batched round: $wrong wrong answers: $(cat "$work/kb.out")"
burst /kb/ page 16 40 >"$work/kb.out"
wrong=$(answers_wrong "$work/kb.out")
(($(wc -l <"$work/kb.out") == 640 && wrong == 0)) ||
  fail "batched load: $wrong wrong answers of $(wc -l <"$work/kb.out"): $(grep -vE ' (200|403) ' "$work/kb.out" | head -3)"
errors_after=$(grep -c 'webgate: ' "$work/error.log" || true)
((errors_after == errors_before)) ||
  fail "batched: nginx logged $((errors_after - errors_before)) webgate errors: $(grep 'webgate: ' "$work/error.log" | tail -3)"
# The stand-in, whose page is the question: every answer is its request's own, and the round's
# questions went out together; under load too.
held_before=$(held)
batch_round /fake-kb-refuse/ echo 12 >"$work/kb.out"
wrong=$(grep -vc ' 200 True$' "$work/kb.out" || true)
((wrong == 0)) || fail "batched echo: $wrong answers not the request's own: $(grep -v ' 200 True$' "$work/kb.out" | head -3)"
grep -q '^held 12$' <(tail -n +$((held_before + 1)) <(grep '^held' "$work/fake-keep.accepts")) ||
  fail "batched echo: the round's 12 questions did not go out together: $(grep '^held' "$work/fake-keep.accepts" | tail -3)"
burst /fake-kb-refuse/ echo 16 40 >"$work/kb.out"
wrong=$(grep -vc ' 200 True$' "$work/kb.out" || true)
((wrong == 0)) || fail "batched echo load: $wrong answers not the request's own: $(grep -v ' 200 True$' "$work/kb.out" | head -3)"
# More than a batch holds (16) start another.
held_before=$(held)
batch_round /fake-kb-refuse/ echo 20 >"$work/kb.out"
wrong=$(grep -vc ' 200 True$' "$work/kb.out" || true)
((wrong == 0)) || fail "a round of 20: $wrong answers not the request's own"
[[ $(tail -n +$((held_before + 1)) <(grep '^held' "$work/fake-keep.accepts") | sort | tr '\n' ' ') == "held 16 held 4 " ]] ||
  fail "a round of 20: writes of $(tail -n +$((held_before + 1)) <(grep '^held' "$work/fake-keep.accepts") | tr '\n' ' '), want 16 and 4"
# Questions with a captcha answer, which the daemon may take long to verify, go alone.
held_before=$(held)
batch_round /fake-kb-refuse/ echo 12 captcha >"$work/kb.out"
wrong=$(grep -vc ' 200 True$' "$work/kb.out" || true)
((wrong == 0)) || fail "captcha answers: $wrong answers not the request's own"
(($(held) == held_before)) || fail "captcha answers: $(($(held) - held_before)) writes carried one with other questions"
# A daemon that closes the connection at one question of a batch: those before it keep their
# answers, it and those after it get none (refused here), never another's.
burst /fake-kb-refuse/ echo 8 30 >"$work/kb-echo.out" &
echoes=$!
burst /fake-kb-refuse/ hangup 8 30 >"$work/kb-hangup.out"
wait "$echoes"
wrong=$(grep -vcE ' (200 True|503 False)$' "$work/kb-echo.out" || true)
((wrong == 0)) || fail "batch with a hang-up: $wrong wrong echo answers: $(grep -vE ' (200 True|503 False)$' "$work/kb-echo.out" | head -3)"
wrong=$(grep -vc ' 503 False$' "$work/kb-hangup.out" || true)
((wrong == 0)) || fail "batch with a hang-up: $wrong hung-up questions not refused"
# An answer that cannot be used (it does not decode): the questions behind it in its batch
# get nothing more from that stream, never an answer out of step; they are asked again,
# together, on a fresh connection, and answered there.
held_before=$(held)
batch_round /fake-kb-refuse/ garbage,echo,echo,echo,echo,echo,echo,echo 8 >"$work/kb.out"
[[ $(head -1 "$work/kb.out") == "192.0.2.10 503 False" ]] || fail "batch with an unusable answer: it got $(head -1 "$work/kb.out")"
wrong=$(tail -n +2 "$work/kb.out" | grep -vc ' 200 True$' || true)
((wrong == 0)) || fail "batch with an unusable answer: $wrong wrong answers behind it: $(cat "$work/kb.out")"
[[ $(tail -n +$((held_before + 1)) <(grep '^held' "$work/fake-keep.accepts") | tr '\n' ' ') == "held 8 held 7 " ]] ||
  fail "batch with an unusable answer: writes of $(tail -n +$((held_before + 1)) <(grep '^held' "$work/fake-keep.accepts") | tr '\n' ' '), want the 8 and then the 7 behind it again"
# A daemon that answers one question of a connection and closes it, as the daemon does from
# a reload on: the questions behind it are asked again on a fresh connection, and answered.
batch_round /stale-kb-refuse/ echo 8 >"$work/kb.out"
wrong=$(grep -vc ' 200 True$' "$work/kb.out" || true)
((wrong == 0)) || fail "batch on a closing connection: $wrong answers lost or wrong: $(grep -v ' 200 True$' "$work/kb.out" | head -3)"
# A round of large questions from a gray client, whose answers are captcha pages: more than a
# socket holds both ways, were the questions written at once; the daemon would wait for room
# for its answers and nginx for room for its questions until the time-out.
BATCH_PAD=8000 BATCH_CLIENT=192.0.2.77 batch_round /kb64-refuse/ page 64 >"$work/kb.out"
wrong=$(answers_wrong "$work/kb.out")
((wrong == 0)) || fail "a round of large questions: $wrong wrong answers: $(grep -vE ' (200|403) ' "$work/kb.out" | head -3)"
echo "   batched: rounds answered each its own, load of 640 right"

# A steady stream of a black-listed, a gray-listed and an unlisted client, twenty requests a
# second each, across a SIGHUP and a SIGWINCH: every request gets the answer its list
# demands, none fails or passes wrongly (the socket stays open through the reload, so
# requests wait in its backlog), and none waits longer than the pause plus a start. The
# /refuse/ rows would get 503 from a daemon that is not listening.
stream() {  # stream <signal> <path prefix>: prints the slowest answer in ms
  python3 - "$1" "$2" "$daemon_pid" <<'PY'
import http.client, os, signal, sys, threading, time
sig, prefix, pid = getattr(signal, "SIG" + sys.argv[1]), sys.argv[2], int(sys.argv[3])
clients = [("198.51.100.5", 403, ""), ("192.0.2.77", 200, 'id="captcha-form"'),
           ("192.0.2.1", 200, "protected real-ip=192.0.2.1")]
wrong, slowest, lock = [], [0.0], threading.Lock()
def run(ip, status, text):
    end = time.time() + 5
    while time.time() < end:
        start = time.time()
        try:
            c = http.client.HTTPConnection("127.0.0.1", 8090, timeout=10)
            c.request("GET", prefix + "page", headers={"X-Test-Client": ip, "Accept": "text/html"})
            r = c.getresponse()
            body = r.read().decode(errors="replace")
            got = (r.status, text in body)
        except Exception as e:
            got = (repr(e), False)
        took = (time.time() - start) * 1000
        with lock:
            slowest[0] = max(slowest[0], took)
            if got != (status, True):
                wrong.append("%s got %s" % (ip, got[0]))
        time.sleep(max(0, 0.05 - (time.time() - start)))
threads = [threading.Thread(target=run, args=c) for c in clients]
for t in threads: t.start()
time.sleep(1.5)
os.kill(pid, sig)
for t in threads: t.join()
print("%d" % slowest[0])
if wrong:
    print("wrong answers: %d, first: %s" % (len(wrong), wrong[:3]), file=sys.stderr)
    sys.exit(1)
PY
}
# Through kept-alive connections as well: a reload closes the cached ones, and each request
# that finds its connection closed asks again on a fresh one, which waits in the backlog.
for run in "HUP /" "HUP /refuse/" "WINCH /" "WINCH /refuse/" "HUP /ka/" "HUP /ka-refuse/" \
  "HUP /kb/" "HUP /kb-refuse/"; do
  read -r sig prefix <<<"$run"
  if slowest=$(stream "$sig" "$prefix"); then
    echo "   SIG$sig through $prefix: every answer right, slowest ${slowest} ms"
    # SIGHUP: the stop, the 2-second pause and a start; SIGWINCH: no wait at all.
    limit=4500
    [[ $sig == WINCH ]] && limit=1000
    ((slowest < limit)) || fail "SIG$sig through $prefix: an answer took ${slowest} ms"
  else
    fail "SIG$sig through $prefix: requests failed or were answered wrongly"
  fi
done

# The daemon stopped: requests pass by default.
kill "$daemon_pid"
wait "$daemon_pid" 2>/dev/null || true
expect "daemon stopped" 200 198.51.100.5 /page "protected"

if ((failures)); then
  echo "--- nginx error log" >&2
  tail -40 "$work/error.log" >&2
  echo "--- daemon log: warnings and errors" >&2
  grep -v 'level=\(info\|debug\)' "$work/webgated.log" | tail -40 >&2
  exit 1
fi
echo "nginx module: all checks passed"
