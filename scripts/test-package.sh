#!/usr/bin/env bash
# Builds the Debian package, installs it with dpkg, checks its files, starts the installed
# daemon on the installed example configuration inside a private network namespace, asks it
# with the installed gatecheck, stops it and purges the package. Needs root; leaves the
# machine as it found it, also on failure. Usage: test-package.sh [build directory]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/ci}
package=webgated
user=calvexa-gatefront

if [ "$(id -u)" -ne 0 ]; then
  echo "test-package: needs root (dpkg, unshare --net)" >&2
  exit 1
fi
if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'installed'; then
  echo "test-package: $package is already installed here; not touching it" >&2
  exit 1
fi

work=$(mktemp -d)
user_existed=0
getent passwd "$user" >/dev/null && user_existed=1
group_existed=0
getent group "$user" >/dev/null && group_existed=1
# Ends a daemon left by a failed run: its pid is valid here, as only the network is private.
kill_daemon() {
  local pid
  pid=$(cat "$work/pid" 2>/dev/null) || return 0
  if [ -n "$pid" ] && [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = /usr/sbin/webgated ]; then
    kill -KILL "$pid"
  fi
}
cleanup() {
  status=$?
  set +e
  kill_daemon
  if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'installed\|config-files'; then
    dpkg --purge "$package" >/dev/null
  fi
  [ "$user_existed" = 1 ] || userdel "$user" 2>/dev/null
  [ "$group_existed" = 1 ] || groupdel "$user" 2>/dev/null
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
# expect_file path mode owner:group
expect_file() {
  local got
  if ! got=$(stat -c '%a %U:%G' "$1" 2>/dev/null); then
    fail "$1 is missing"
  elif [ "$got" != "$2 $3" ]; then
    fail "$1 is $got, expected $2 $3"
  fi
}

echo "== building the package"
generator=()
[ -f "$build/CMakeCache.txt" ] || generator=(-G Ninja)
cmake -S . -B "$build" "${generator[@]}" -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$build" --target webgated gatecheck webgated_manuals
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls -t "$build"/${package}_*.deb | head -n1)
echo "   $deb"

echo "== package metadata"
depends=$(dpkg-deb -f "$deb" Depends)
for dep in adduser libc6 libstdc++6 libhiredis0.14; do
  grep -q "\\b$dep\\b" <<<"$depends" || fail "Depends lacks $dep: $depends"
done
dpkg-deb -c "$deb" | awk '{print $6}' | grep -q '^\./usr/local/' && fail "package installs under /usr/local"
dpkg-deb -e "$deb" "$work/control"
grep -qx '/etc/webgated_calvexa/clvx.ini' "$work/control/conffiles" || fail "clvx.ini is not a conffile"

echo "== installing"
dpkg -i "$deb" >/dev/null

expect_file /usr/sbin/webgated 755 root:root
expect_file /usr/bin/gatecheck 755 root:root
expect_file /usr/libexec/webgated/webgated-wait-socket 755 root:root
expect_file /etc/webgated_calvexa/clvx.ini 640 "root:$user"
expect_file /etc/logrotate.d/webgated 644 root:root
expect_file /usr/lib/systemd/system/webgated.service 644 root:root
expect_file /usr/share/man/man8/webgated.8.gz 644 root:root
expect_file /usr/share/man/man1/gatecheck.1.gz 644 root:root
for f in index.html head.tpl body.tpl; do
  expect_file "/usr/share/webgated/captcha/$f" 644 root:root
done
expect_file /usr/share/webgated/translations/active.en.toml 644 root:root
expect_file /var/log/calvexa 750 "$user:$user"
expect_file /opt/clvx_webgated_calvexa 750 "root:$user"
expect_file /opt/clvx_webgated_calvexa/key 640 "root:$user"
[ -s /opt/clvx_webgated_calvexa/key ] || fail "the shared key is empty"
getent passwd "$user" | grep -q ':/usr/sbin/nologin$' || fail "no system user $user without login"
grep -q '^ExecStart=/usr/sbin/webgated -f ' /usr/lib/systemd/system/webgated.service ||
  fail "the unit does not start the installed daemon"
# The example has every key commented out, so that the defaults apply, but for the metrics
# on loopback and the two cookie keys that the installation made: 64 hexadecimal digits
# each, and not the same.
grep -v '^[[:space:]]*[;#]' /etc/webgated_calvexa/clvx.ini |
  grep -v '^splash_cookie_\(un\)\?trusted_key = [0-9a-f]\{64\}$' |
  grep -v '^metrics_listen = 127.0.0.1:9413$' | grep -q '[^[:space:]]' &&
  fail "the example configuration sets a key besides the cookie keys and the metrics"
keys=$(grep -c '^splash_cookie_\(un\)\?trusted_key = [0-9a-f]\{64\}$' /etc/webgated_calvexa/clvx.ini)
[ "$keys" = 2 ] || fail "the installation wrote $keys cookie keys, not 2"
[ "$(grep '^splash_cookie_' /etc/webgated_calvexa/clvx.ini | cut -d' ' -f3 | sort -u | wc -l)" = 2 ] ||
  fail "the two cookie keys are the same"
zcat /usr/share/man/man8/webgated.8.gz | grep -q 'SIGWINCH' || fail "webgated(8) lacks the signals"
/usr/sbin/webgated -t -f /etc/webgated_calvexa/clvx.ini 2>"$work/check" ||
  fail "webgated -t refuses the installed configuration: $(cat "$work/check")"
grep -q '^ExecReload=/usr/sbin/webgated -t ' /usr/lib/systemd/system/webgated.service ||
  fail "the unit's reload does not check the configuration first"
if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify --man=no /usr/lib/systemd/system/webgated.service 2>"$work/verify" ||
    fail "systemd-analyze verify: $(cat "$work/verify")"
fi

echo "== running the installed daemon in a private network namespace"
# The installed example with its defaults, but socket and log in the temporary directory
# and root as the socket's group, as no such user need exist in the namespace.
{
  echo "socket = $work/run/webgated.sock"
  echo "log = $work/webgated.log"
  echo "user_name = root"
  echo "sentry = off"
  cat /etc/webgated_calvexa/clvx.ini
} >"$work/clvx.ini"
cat >"$work/run.sh" <<'SCRIPT'
set -u
work=$1
ip link set lo up
# One of the default black list sets holds an address, so the default set names are used.
ipset create clvx.ipv4.blacklist hash:ip
ipset add clvx.ipv4.blacklist 198.51.100.7
/usr/sbin/webgated -f "$work/clvx.ini" &
pid=$!
echo "$pid" >"$work/pid"
MAINPID=$pid WEBGATED_WAIT_SECONDS=20 /usr/libexec/webgated/webgated-wait-socket "$work/clvx.ini" ||
  { echo "no socket"; kill -KILL "$pid"; exit 1; }
stat -c 'socket %a %U:%G' "$work/run/webgated.sock"
/usr/bin/gatecheck -s "$work/run/webgated.sock" 192.0.2.1; echo "status $?"
/usr/bin/gatecheck -s "$work/run/webgated.sock" 198.51.100.7; echo "status $?"
curl -s http://127.0.0.1:9413/metrics | grep -c '^webgated_requests_total{action="DENY",status="OK"} 1$'
kill -TERM "$pid"
wait "$pid"; echo "daemon $?"
SCRIPT
timeout 60 unshare --net -- bash "$work/run.sh" "$work" >"$work/out" 2>"$work/err" || true
kill_daemon
cat "$work/out"
expected=$'socket 660 root:root\nPASS\nstatus 0\nDENY\nstatus 2\n1\ndaemon 0'
if [ "$(cat "$work/out")" != "$expected" ]; then
  fail "the installed daemon answered otherwise; stderr: $(cat "$work/err"); log: $(cat "$work/webgated.log" 2>/dev/null)"
fi
grep -q 'sentry error reporting disabled.' "$work/webgated.log" 2>/dev/null ||
  fail "the daemon did not log to the configured file"

echo "== purging"
dpkg --purge "$package" >/dev/null
for path in /usr/sbin/webgated /usr/bin/gatecheck /usr/share/webgated /etc/webgated_calvexa \
  /etc/logrotate.d/webgated /usr/lib/systemd/system/webgated.service /opt/clvx_webgated_calvexa \
  /usr/libexec/webgated; do
  [ -e "$path" ] && fail "$path is left after purge"
done
dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'installed\|config-files' &&
  fail "dpkg still knows $package"

if [ "$failures" -ne 0 ]; then
  echo "test-package: $failures failure(s)" >&2
  exit 1
fi
echo "test-package: passed"
