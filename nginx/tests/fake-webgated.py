#!/usr/bin/env python3
"""A stand-in for webgated on a Unix socket, for testing the nginx module with answers the
real daemon gives rarely or never. The last segment of the request URL's path picks the
answer; "echo" returns the decoded question as a JSON captcha page, "size" only its size in
bytes.

Usage: fake-webgated.py SOCKET [--stale COUNT_FILE | --keep COUNT_FILE]. With --stale it plays a
keep-alive socket whose connections the daemon closes just as the next question arrives: it
answers the first question of each connection, reads the second and closes without answering
it. With --keep it answers question after question on each connection, as the daemon's
keep-alive socket does, and adds a line "held N" to COUNT_FILE whenever one read brought N > 1
whole questions (a batch). With either, every accepted connection adds a line "accepted".

Three answers test how the module reads: "split" comes in three writes with pauses between
them, the first a single byte of the length; "surplus" is followed at once by a second frame,
a DENY, that nobody asked for; "slow" is the answer to "pass", a second late."""
import json
import os
import socket
import sys
import threading
import time
import urllib.parse


def varint(v):
    out = bytearray()
    while v >= 0x80:
        out.append((v & 0x7F) | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


def field(key, data):
    if isinstance(data, str):
        data = data.encode()
    return bytes([key]) + varint(len(data)) + data


def read_varint(buf, pos):
    value, shift = 0, 0
    while True:
        b = buf[pos]
        pos += 1
        value |= (b & 0x7F) << shift
        if b < 0x80:
            return value, pos
        shift += 7


def fields(buf):
    pos = 0
    while pos < len(buf):
        key, pos = read_varint(buf, pos)
        if key & 7 != 2:
            raise ValueError("unexpected wire type %d" % (key & 7))
        n, pos = read_varint(buf, pos)
        yield key >> 3, buf[pos:pos + n]
        pos += n


def decode_request(body):
    req = {"header": [], "keys": []}
    names = {1: "ip", 2: "ua", 3: "url", 4: "uid", 6: "captcha", 7: "host", 8: "locale"}
    for number, data in fields(body):
        req["keys"].append(number)
        if number == 5:
            h = dict((n, d.decode()) for n, d in fields(data))
            req["header"].append([h.get(1, None), h.get(2, None)])
        else:
            req[names[number]] = data.decode()
    return req


def header(name, value):
    return field(0x3A, field(0x0A, name) + field(0x12, value))


def response(ip, status=0, action=0, splash="", redirect=None, real_ip="", headers=b"",
             captcha=""):
    out = field(0x0A, ip) + bytes([0x10]) + varint(status) + bytes([0x18]) + varint(action)
    out += field(0x22, splash)
    if redirect:
        out += field(0x2A, field(0x0A, redirect[0]) + field(0x12, redirect[1]))
    return out + field(0x32, real_ip) + headers + field(0x42, captcha)


# Answers with a string that nginx would write into a header line, to the client or to the
# upstream, holding a line break or NUL, or a header without a name: each tries to add
# the header X-Injected.
INJECTED = "X-Injected: 1"
BROKEN = {
    "cr-value": dict(action=7, captcha="fake page", headers=header("X-Fake", "1\r" + INJECTED)),
    "lf-name": dict(action=7, captcha="fake page", headers=header(INJECTED + "\nX-Fake", "1")),
    "nul-value": dict(action=7, captcha="fake page", headers=header("X-Fake", "1\0" + INJECTED)),
    "empty-name": dict(action=7, captcha="fake page", headers=header("", INJECTED)),
    "crlf-location": dict(action=3, redirect=("/landing\r\n" + INJECTED, "gfsplashuid=abc")),
    "crlf-cookie": dict(action=3, redirect=("/landing", "gfsplashuid=abc\r\n" + INJECTED)),
    "crlf-real-ip": dict(real_ip="203.0.113.9",
                         headers=header("X-Real-IP", "203.0.113.9\r\n" + INJECTED)),
    "crlf-real-ip-field": dict(real_ip="203.0.113.9\r\n" + INJECTED),
}


def kind_of(req):
    """The answer a question asks for: the last segment of its URL's path."""
    return urllib.parse.urlsplit(req["url"]).path.rstrip("/").rsplit("/", 1)[-1]


def answer(req):
    ip = req["ip"]
    kind = kind_of(req)
    if kind in BROKEN:
        return response(ip, **BROKEN[kind])
    if kind == "echo":
        return response(ip, action=7, captcha=json.dumps(req),
                        headers=header("X-Fake", "echo"))
    if kind == "size":
        return response(ip, action=7, captcha="size=%d\n" % req["size"])
    if kind == "pass":
        # an unknown field 15 the module must skip
        return response(ip, real_ip="203.0.113.9", headers=header("X-Real-IP", "203.0.113.9")) \
            + field(0x7A, "ignored")
    if kind == "splashpass":
        # back to the URL's host and port, as the daemon does
        netloc = urllib.parse.urlsplit(req["url"]).netloc
        return response(ip, action=3, redirect=("http://%s/landing?x=1" % netloc,
                                                "gfsplashuid=abc; Path=/; HttpOnly"))
    if kind == "captchapass":
        return response(ip, action=8)
    if kind == "fail":
        return response(ip, status=1)
    if kind == "unknownaction":
        return response(ip, action=42)
    if kind == "garbage":
        return b"\x0a\x05ab"
    if kind == "otherip":
        return response("203.0.113.250", real_ip="203.0.113.250")
    if kind == "noip":
        return bytes([0x10, 0x00, 0x18, 0x02])
    return None  # "hangup": close without answering


def read_frame(conn, buf):
    """Returns the first frame's body and the bytes after it; None at end of stream."""
    while len(buf) < 2 or len(buf) < 2 + int.from_bytes(buf[:2], "big"):
        chunk = conn.recv(65536)
        if not chunk:
            return None
        buf += chunk
    size = int.from_bytes(buf[:2], "big")
    return buf[2:2 + size], buf[2 + size:]


def framed(body):
    return len(body).to_bytes(2, "big") + body


def send_answer(conn, req):
    """Sends the answer to one question; False when the connection is to be closed instead."""
    kind = kind_of(req)
    if kind == "split":
        out = framed(answer(dict(req, url="/pass")))
        for piece in (out[:1], out[1:6], out[6:]):
            conn.sendall(piece)
            time.sleep(0.05)
        return True
    if kind == "slow":
        time.sleep(1)
        conn.sendall(framed(answer(dict(req, url="/pass"))))
        return True
    if kind == "surplus":
        conn.sendall(framed(answer(dict(req, url="/pass"))) + framed(response(req["ip"], action=2)))
        return True
    body = answer(req)
    if body is None:
        return False
    conn.sendall(framed(body))
    return True


def whole_frames(buf):
    count = 0
    while len(buf) >= 2 and len(buf) >= 2 + int.from_bytes(buf[:2], "big"):
        buf = buf[2 + int.from_bytes(buf[:2], "big"):]
        count += 1
    return count


def serve(conn, stale, keep, count_file):
    with conn:
        rest = b""
        while True:
            fresh = not rest
            got = read_frame(conn, rest)
            if got is None:
                return
            held = 1 + whole_frames(got[1])
            if keep and fresh and held > 1:
                with open(count_file, "a") as out:
                    out.write("held %d\n" % held)
            req = decode_request(got[0])
            req["size"] = len(got[0])
            if not send_answer(conn, req):
                return
            rest = got[1]
            if stale:
                read_frame(conn, rest)
            if not keep:
                return


def main():
    path = sys.argv[1]
    mode = sys.argv[2] if len(sys.argv) > 3 else None
    count_file = sys.argv[3] if mode in ("--stale", "--keep") else None
    if os.path.exists(path):
        os.unlink(path)
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(path)
    s.listen(64)
    while True:
        conn, _ = s.accept()
        if count_file:
            with open(count_file, "a") as out:
                out.write("accepted\n")
        threading.Thread(target=serve, args=(conn, mode == "--stale", mode == "--keep", count_file),
                         daemon=True).start()


main()
