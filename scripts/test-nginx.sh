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

# Locations of this test only: an absent daemon, a stand-in daemon, a silent one.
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
    location /fake-refuse/ {
      webgate_socket @WORK@/run/fake.sock;
      webgate_unreachable refuse;
      proxy_pass http://127.0.0.1:8091;
    }
    location /silent/ {
      webgate_socket @WORK@/run/silent.sock;
      webgate_timeout 1500ms;
      proxy_pass http://127.0.0.1:8091;
    }'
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

# A location switched on without a socket is a configuration error.
sed "s|webgate_socket $work/run/webgated.sock;||" "$work/nginx.conf" >"$work/nosocket.conf"
if nginx -t -p "$work" -c "$work/nosocket.conf" -e "$work/nosocket.log" 2>"$work/nosocket.err"; then
  fail "a configuration without webgate_socket was accepted"
elif ! grep -q 'no "webgate_socket" is set' "$work/nosocket.err"; then
  fail "configuration error: $(cat "$work/nosocket.err")"
fi

# ---- against the stand-in daemon ----
for _ in $(seq 100); do [[ -S $work/run/fake.sock ]] && break; sleep 0.05; done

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
    "host": "127.0.0.1:8090", "locale": "de",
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
expect "status FAIL: pass"           200  192.0.2.5  /fake/fail          "protected"
expect "status FAIL: refuse"         503  192.0.2.5  /fake-refuse/fail
expect "malformed answer: pass"      200  192.0.2.5  /fake/garbage       "protected"
expect "malformed answer: refuse"    503  192.0.2.5  /fake-refuse/garbage
expect "answer without ip: refuse"   503  192.0.2.5  /fake-refuse/noip
expect "hung up: pass"               200  192.0.2.5  /fake/hangup        "protected"
expect "hung up: refuse"             503  192.0.2.5  /fake-refuse/hangup
expect "unknown action"              500  192.0.2.5  /fake/unknownaction

# A question too large for the daemon's frame is not sent.
big=$(head -c 40000 /dev/zero | tr '\0' a)
expect "question too large"          503  192.0.2.5  /fake-refuse/echo "" -H "X-Big1: $big" -H "X-Big2: $big"
grep -q "too large to ask about" "$work/error.log" || fail "too large question not logged"

# ---- against webgated ----
# The address the daemon decided for reaches the site and the variable, replacing any
# X-Real-IP that the client sent.
# A whitelisted client's pass carries no X-Real-IP header: its own is replaced all the same.
for client in 192.0.2.1 192.0.2.10; do
  get "$client" /page -H 'X-Real-IP: 10.9.9.9' >/dev/null
  grep -qF "real-ip=$client " "$work/body.out" || fail "$client: client X-Real-IP not replaced: $(cat "$work/body.out")"
  [[ $(header X-Webgate-Real-IP) == "$client" ]] || fail "$client: \$webgate_real_ip is '$(header X-Webgate-Real-IP)'"
done

# The whole splash flow: the page's sum (computed by node, as a browser would), the redirect
# back with the UID cookie, and the protected page reached with that cookie.
jar=$work/cookies
get 192.0.2.88 "/page?from=splash" "${html[@]}" -c "$jar" >/dev/null
sum=$(python3 - "$work/body.out" <<'PY' | node
import re, sys
page = open(sys.argv[1]).read()
west = re.search(r"var west = (.*?);\n", page).group(1)
east = re.search(r"var east = (.*?);\n", page).group(1)
print("var west = %s; var east = %s; console.log(String(west + east));" % (west, east))
PY
) || fail "no challenge in the splash page: $(head -c 300 "$work/body.out")"
expect "splash answer" 302 192.0.2.88 "/splashcheck?gfidchk=$sum" "" -b "$jar" -c "$jar"
[[ $(header Location) == "http://127.0.0.1:8090/page?from=splash" ]] || fail "splash answer sends to '$(header Location)'"
[[ $(header Set-Cookie) == gfsplashuid=* ]] || fail "splash answer sets '$(header Set-Cookie)'"
expect "after the splash" 200 192.0.2.88 "/page?from=splash" "protected real-ip=192.0.2.88 cookie=" -b "$jar" -H 'X-Real-IP: 10.9.9.9'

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

# The daemon stopped: requests pass by default.
kill "$daemon_pid"
wait "$daemon_pid" 2>/dev/null || true
expect "daemon stopped" 200 198.51.100.5 /page "protected"

if ((failures)); then
  echo "--- nginx error log" >&2
  tail -40 "$work/error.log" >&2
  exit 1
fi
echo "nginx module: all checks passed"
