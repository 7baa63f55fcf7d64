#!/usr/bin/env bash
# The daemon's forward-auth endpoint behind real proxies, on the loopback of a private
# network namespace: Caddy's forward_auth (pages handed to the client, the whole splash flow
# with curl) and nginx's auth_request (the statuses it supports). Clients play their
# addresses: for Caddy from addresses of their own on the loopback, for nginx through its
# realip module. Usage: scripts/test-forward-auth.sh [build directory] (build/ci). Needs root;
# exits 77 (skipped) without it.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/ci}
[[ $build = /* ]] || build=$PWD/$build

# shellcheck source=scripts/lib-nginx-netns.sh
source scripts/lib-nginx-netns.sh
netns_reexec 300 "$0" "$build"

daemon_extra='auth_listen = 127.0.0.1:9414
auth_trusted = 127.0.0.1/32
metrics_listen = 127.0.0.1:9413'
# nginx's auth_request: the module is off here; the daemon is asked over HTTP.
nginx_extra='
    location /ar/ {
      webgate off;
      auth_request /_gate;
      auth_request_set $gate_real_ip $upstream_http_x_real_ip;
      proxy_set_header X-Real-IP $gate_real_ip;
      proxy_pass http://127.0.0.1:8091;
    }
    location = /_gate {
      internal;
      webgate off;
      proxy_pass http://127.0.0.1:9414/auth;
      proxy_pass_request_body off;
      proxy_set_header Content-Length "";
      proxy_set_header X-Forwarded-Uri $request_uri;
      proxy_set_header X-Forwarded-For $remote_addr;
      proxy_set_header X-Forwarded-Proto $scheme;
      proxy_set_header X-Forwarded-Host $host;
    }'
netns_start "$build"

# Caddy in front of the same site, asking the daemon before every request.
for addr in 192.0.2.10 198.51.100.5 192.0.2.77 192.0.2.88 192.0.2.1; do
  ip addr add "$addr/32" dev lo
done
caddy_start 8080 <<'CADDY' || { fail "caddy did not start"; exit 1; }
:8080 {
	forward_auth 127.0.0.1:9414 {
		uri /auth
		copy_headers X-Real-IP
	}
	reverse_proxy 127.0.0.1:8091
}
CADDY

# through <proxy> <client> <path> [curl options...]: prints the status; body in
# $work/body.out, headers in $work/headers.out.
through() {
  local proxy=$1 client=$2 path=$3
  shift 3
  if [[ $proxy == caddy ]]; then
    curl -s --max-time 10 --interface "$client" -o "$work/body.out" -D "$work/headers.out" \
      -w '%{http_code}' -H 'Accept: text/html' "$@" "http://127.0.0.1:8080$path" || echo curl-failed
  else
    curl -s --max-time 10 -o "$work/body.out" -D "$work/headers.out" -w '%{http_code}' \
      -H "X-Test-Client: $client" -H 'Accept: text/html' "$@" "http://127.0.0.1:8090/ar$path" ||
      echo curl-failed
  fi
}
header() { grep -i "^$1:" "$work/headers.out" | head -1 | cut -d' ' -f2- | tr -d '\r'; }
# expect <name> <proxy> <status> <client> <path> [body text] [curl options...]
expect() {
  local name=$1 proxy=$2 want=$3 client=$4 path=$5 text=${6:-}
  shift 5
  [[ $# -gt 0 ]] && shift
  local got
  got=$(through "$proxy" "$client" "$path" "$@")
  if [[ $got != "$want" ]]; then
    fail "$name ($proxy): status $got, want $want; body: $(head -c 200 "$work/body.out")"
  elif [[ -n $text ]] && ! grep -qF -- "$text" "$work/body.out"; then
    fail "$name ($proxy): body lacks '$text': $(head -c 200 "$work/body.out")"
  fi
}

echo "== forward-auth through Caddy and through nginx auth_request"
# Challenge pages come with 401, which Caddy hands on with the page and nginx's auth_request
# with its own body: nginx gives the status only.
for proxy in caddy nginx; do
  #      name                   proxy    status client        path     body text
  expect "white"                $proxy   200  192.0.2.10    /page    "protected real-ip=192.0.2.10"
  expect "unlisted"             $proxy   200  192.0.2.1     /page?a=1 "protected real-ip=192.0.2.1"
  expect "black"                $proxy   403  198.51.100.5  /page
  expect "gray"                 $proxy   401  192.0.2.77    /page
  expect "splash"               $proxy   401  192.0.2.88    /page
  # A client's own X-Forwarded-For names nobody: the proxy's view of the client counts.
  expect "black claims white"   $proxy   403  198.51.100.5  /page    ""  -H "X-Forwarded-For: 192.0.2.10"
  expect "client's X-Real-IP"   $proxy   200  192.0.2.1     /page    "protected real-ip=192.0.2.1" -H "X-Real-IP: 10.9.9.9"
  # Nor do its own X-Forwarded-Host and X-Forwarded-Uri: the proxy sets both.
  expect "gray names a whitelisted host" $proxy 401 192.0.2.77 /page "" -H "X-Forwarded-Host: example.com"
  expect "splash names its answer path"  $proxy 401 192.0.2.88 /page "" -H "X-Forwarded-Uri: /splashcheck?gfidchk=12345"
done
expect "gray page" caddy 401 192.0.2.77 /page 'id="captcha-form"'
[[ $(header Cache-Control) == *no-store* ]] || fail "captcha page through Caddy is cacheable"

# The whole splash flow through Caddy: the page, its answer, the redirect with the cookie,
# and the protected page with it.
jar=$work/jar
expect "splash page" caddy 401 192.0.2.88 "/shop?x=1" "<script" -c "$jar"
sum=$(splash_sum) || fail "no challenge in the splash page through Caddy"
expect "splash answer" caddy 302 192.0.2.88 "/splashcheck?gfidchk=$sum" "" -b "$jar" -c "$jar"
[[ $(header Location) == "http://127.0.0.1:8080/shop?x=1" ]] || fail "splash answer sends to '$(header Location)'"
[[ $(header Set-Cookie) == gfsplashuid=* ]] || fail "splash answer sets '$(header Set-Cookie)'"
expect "after the splash" caddy 200 192.0.2.88 "/shop?x=1" "protected real-ip=192.0.2.88 cookie=" -b "$jar"

# An untrusted caller of the endpoint cannot choose the address it is decided for.
got=$(curl -s --max-time 5 --interface 198.51.100.5 -o /dev/null -w '%{http_code}' \
  -H "X-Forwarded-For: 192.0.2.10" -H "X-Forwarded-Uri: /" http://127.0.0.1:9414/auth) || got=curl-failed
[[ $got == 403 ]] || fail "an untrusted caller naming a white client got $got, want 403"

# The counters saw it all.
metrics=$(curl -s http://127.0.0.1:9413/metrics)
grep -q '^webgated_requests_total{action="DENY",status="OK"} [1-9]' <<<"$metrics" ||
  fail "metrics lack the denials: $(grep requests_total <<<"$metrics" | head -5)"

if ((failures)); then
  echo "--- caddy log" >&2
  tail -20 "$work/caddy.log" >&2
  exit 1
fi
echo "forward-auth: all checks passed"
