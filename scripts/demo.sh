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

# save_page <client address> <file>: asks the daemon, as a web server would, about a browser's
# request for a page from that address, and writes the page of its answer to the file.
save_page() {
  python3 - .demo/run/webgated.sock "$1" "$2" <<'EOF'
import socket, struct, sys

sock_path, client, out = sys.argv[1:]

def varint(v):
    b = bytearray()
    while v >= 0x80:
        b.append(v & 0x7F | 0x80)
        v >>= 7
    return bytes(b + bytes([v]))

def field(number, data):
    data = data.encode() if isinstance(data, str) else data
    return varint(number << 3 | 2) + varint(len(data)) + data

ua = "Mozilla/5.0 (X11; Linux x86_64) demo"
headers = [("Host", "www.example.org"), ("User-Agent", ua),
           ("Accept", "text/html,application/xhtml+xml,*/*;q=0.8"),
           ("Accept-Language", "en-US,en;q=0.9")]
request = (field(1, client) + field(2, ua) + field(3, "http://www.example.org/shop?item=3")
           + field(4, "") + b"".join(field(5, field(1, n) + field(2, v)) for n, v in headers)
           + field(6, "") + field(7, "www.example.org") + field(8, ""))
with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
    s.settimeout(10)
    s.connect(sock_path)
    s.sendall(struct.pack(">H", len(request)) + request)
    answer = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        answer += chunk
if len(answer) < 2 or len(answer) != 2 + struct.unpack(">H", answer[:2])[0]:
    sys.exit("no complete answer from the daemon")

def read_varint(buf, pos):
    value = shift = 0
    while True:
        byte = buf[pos]
        pos += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            return value, pos

body, pos, page = answer[2:], 0, b""
while pos < len(body):
    key, pos = read_varint(body, pos)
    if key & 7 == 0:
        _, pos = read_varint(body, pos)
    elif key & 7 == 2:
        n, pos = read_varint(body, pos)
        if key >> 3 in (4, 8) and n:  # the splash page, the captcha page
            page = body[pos:pos + n]
        pos += n
    else:
        sys.exit("unexpected field in the answer")
if not page:
    sys.exit("the answer holds no page")
with open(out, "wb") as f:
    f.write(page)
EOF
}
pages=build/release/demo-pages
mkdir -p "$pages"
if save_page 192.0.2.88 "$pages/splash-page.html" && save_page 192.0.2.77 "$pages/captcha-page.html"; then
  echo
  echo "The pages it gives a browser, saved as HTML files (open them in a browser; pictures of"
  echo "both are in docs/images/):"
  echo "  splash page:  $PWD/$pages/splash-page.html"
  echo "                (its script sends the answer at once: open it with JavaScript off to see it)"
  echo "  captcha page: $PWD/$pages/captcha-page.html"
fi

echo
echo "Ask it yourself from another shell in this namespace:"
echo "  nsenter --net=/proc/$daemon/ns/net $bin/gatecheck/gatecheck -s .demo/run/webgated.sock 192.0.2.1"
echo "Press Ctrl-C to stop."
wait $daemon
