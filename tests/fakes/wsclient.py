#!/usr/bin/env python3
"""A small WebSocket client for tests, standard library only.

  wsclient.py --url wss://127.0.0.1:PORT/ws --ca cert.pem [--origin O] [--rcvbuf N] STEPS

STEPS is a JSON list run in order (with --sessions, a list of connections
{"origin": ..., "steps": [...]}, each announced by {"session": i}):
  {"send": "text"}                 one masked text message
  {"send": "text", "binary": true} the same as a binary message
  {"send_size": N}                 one text message of N bytes
  {"recv": N, "timeout": 10}       read N messages
  {"recv_until": "done", "count": 1, "timeout": 60}
                                   read until `count` messages of one of the
                                   given types ("done|error") have come
                                   ("quiet": true prints only those)
  {"flood": "text", "count": N}    N text messages, sent as far as the
                                   server takes them within `timeout`
  {"stall": true, "timeout": 60}   read nothing; wait until the server ends
                                   the connection: {"closed": true}
  {"close": 1000}                  send a close frame, wait for the answer
  {"abrupt": true}                 end the TCP connection without a close
  {"expect_close": true, "timeout": 10}  read until the server's close frame

Every event is printed as one JSON line: {"status": 101} (or the refusal's
status and body), {"message": ..., "binary": false}, {"close": code},
{"eof": true}, {"timeout": true}.

--rcvbuf sets the socket's receive buffer before it connects, so that a
client that stops reading stops the server's writes soon.
"""
import argparse
import base64
import json
import os
import select
import socket
import ssl
import struct
import sys
import time
import urllib.parse


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


class Conn:
    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def read_exact(self, n, deadline):
        while len(self.buf) < n:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError()
            self.sock.settimeout(left)
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError()
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def send_frame(self, opcode, payload, fin=True):
        try:
            self.sock.sendall(self.frame(opcode, payload, fin))
        except OSError as e:
            emit({"send_error": str(e)})

    @staticmethod
    def frame(opcode, payload, fin=True):
        head = bytes([(0x80 if fin else 0) | opcode])
        n = len(payload)
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 65536:
            head += bytes([0x80 | 126]) + struct.pack("!H", n)
        else:
            head += bytes([0x80 | 127]) + struct.pack("!Q", n)
        mask = os.urandom(4)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload)) if n < 65536 else \
            (int.from_bytes(payload, "big") ^ int.from_bytes((mask * (n // 4 + 1))[:n], "big")).to_bytes(n, "big")
        return head + mask + masked

    def read_frame(self, deadline):
        b0, b1 = self.read_exact(2, deadline)
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack("!H", self.read_exact(2, deadline))[0]
        elif n == 127:
            n = struct.unpack("!Q", self.read_exact(8, deadline))[0]
        if b1 & 0x80:
            raise ValueError("server frames must not be masked")
        return b0 & 0x80, b0 & 0x0F, self.read_exact(n, deadline)

    # One whole message, answering pings; None after a close frame.
    def read_message(self, deadline):
        data, kind = b"", None
        while True:
            fin, op, payload = self.read_frame(deadline)
            if op == 8:
                code = struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else 1005
                emit({"close": code})
                return None
            if op == 9:
                self.send_frame(10, payload)
                continue
            if op == 10:
                continue
            if op in (1, 2):
                kind = op
            data += payload
            if fin:
                return data, kind == 2


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--url", required=True)
    ap.add_argument("--ca")
    ap.add_argument("--origin")
    ap.add_argument("--rcvbuf", type=int)
    ap.add_argument("--sessions", action="store_true",
                    help="the argument is a list of {\"origin\": ..., \"steps\": [...]}, run one after another")
    ap.add_argument("steps")
    args = ap.parse_args()
    if not args.sessions:
        return session(args.url, args.ca, args.origin, json.loads(args.steps), args.rcvbuf)
    for i, one in enumerate(json.loads(args.steps)):
        emit({"session": i})
        try:
            session(args.url, args.ca, one.get("origin"), one["steps"], args.rcvbuf)
        except (OSError, EOFError) as e:
            emit({"error": str(e)})


def session(url, ca, origin, steps, rcvbuf=None):
    u = urllib.parse.urlsplit(url)
    if rcvbuf:
        raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        raw.settimeout(10)
        raw.connect((u.hostname, u.port))
    else:
        raw = socket.create_connection((u.hostname, u.port), timeout=10)
    if u.scheme == "wss":
        ctx = ssl.create_default_context(cafile=ca)
        ctx.check_hostname = False  # the service's own certificate, trusted as a file
        sock = ctx.wrap_socket(raw, server_hostname=u.hostname)
    else:
        sock = raw
    key = base64.b64encode(os.urandom(16)).decode()
    lines = ["GET %s HTTP/1.1" % (u.path or "/"), "Host: %s:%d" % (u.hostname, u.port), "Upgrade: websocket",
             "Connection: Upgrade", "Sec-WebSocket-Key: " + key, "Sec-WebSocket-Version: 13"]
    if origin is not None:
        lines.append("Origin: " + origin)
    sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
    conn = Conn(sock)
    deadline = time.monotonic() + 10
    while b"\r\n\r\n" not in conn.buf:
        sock.settimeout(max(0.01, deadline - time.monotonic()))
        chunk = sock.recv(65536)
        if not chunk:
            emit({"eof": True})
            return
        conn.buf += chunk
    head, conn.buf = conn.buf.split(b"\r\n\r\n", 1)
    status = int(head.split(b" ")[1])
    if status != 101:
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip())
        body = conn.read_exact(length, time.monotonic() + 5) if length else b""
        emit({"status": status, "body": body.decode(errors="replace")})
        return
    emit({"status": 101})
    for step in steps:
        timeout = step.get("timeout", 10)
        try:
            if "send" in step:
                conn.send_frame(2 if step.get("binary") else 1, step["send"].encode())
            elif "send_size" in step:
                conn.send_frame(1, b"x" * step["send_size"])
            elif "recv" in step or "recv_until" in step or "expect_close" in step:
                deadline = time.monotonic() + timeout
                want = set(step.get("recv_until", "").split("|")) if "recv_until" in step else None
                left = step.get("recv", step.get("count", 1))
                while step.get("expect_close") or left > 0:
                    m = conn.read_message(deadline)
                    if m is None:
                        break
                    text = m[0].decode(errors="replace")
                    wanted = want is None
                    if want is not None:
                        try:
                            wanted = json.loads(text).get("type") in want
                        except ValueError:
                            pass
                    if wanted or not step.get("quiet"):
                        emit({"message": text, "binary": m[1], "at": time.monotonic()})
                    if wanted:
                        left -= 1
            elif "close" in step:
                conn.send_frame(8, struct.pack("!H", step["close"]))
                deadline = time.monotonic() + timeout
                while conn.read_message(deadline) is not None:
                    pass
            elif "flood" in step:
                frame = conn.frame(1, step["flood"].encode())
                data = frame * step.get("count", 1)
                sock.settimeout(timeout)
                try:
                    sock.sendall(data)
                except OSError as e:  # a time-out, or the server's end
                    emit({"flood_ended": str(e)})
            elif step.get("stall"):
                # The peer's end (a reset or its FIN) shows without reading a byte.
                p = select.poll()
                p.register(sock.fileno(), select.POLLRDHUP | select.POLLHUP | select.POLLERR)
                if p.poll(timeout * 1000):
                    emit({"closed": True})
                else:
                    emit({"timeout": True})
                return
            elif step.get("abrupt"):
                sock.shutdown(socket.SHUT_RDWR)  # no close frame, no TLS close_notify
                sock.close()
                return
        except TimeoutError:
            emit({"timeout": True})
        except (EOFError, ssl.SSLError, ConnectionResetError):
            emit({"eof": True})
            return
    sock.close()


if __name__ == "__main__":
    main()
