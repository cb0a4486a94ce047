#!/usr/bin/env python3
"""A byte relay for the test machine's connections, each one on its own.

  relay.py FROM TO
    FROM  tcp:HOST:PORT or unix:PATH to listen on, or stdio: the one
          connection on stdin and stdout (as QEMU's guestfwd runs it)
    TO    tcp:HOST:PORT or unix:PATH, connected to for each connection

A unix socket crosses network namespaces, so a pair of relays joined by one
carries a connection from one namespace into another.
"""
import os
import socket
import sys
import threading


def address(spec):
    kind, _, rest = spec.partition(":")
    if kind == "tcp":
        host, _, port = rest.rpartition(":")
        return socket.AF_INET, (host, int(port))
    if kind == "unix":
        return socket.AF_UNIX, rest
    sys.exit(f"relay: not an address: {spec}")


def connect(spec):
    family, addr = address(spec)
    s = socket.socket(family, socket.SOCK_STREAM)
    s.connect(addr)
    return s


def pump(read, write, done):
    try:
        while True:
            data = read(65536)
            if not data:
                break
            write(data)
    except OSError:
        pass
    done()


def relay(a_read, a_write, a_shut, b):
    """Both directions until either side ends."""
    def b_shut():
        try:
            b.shutdown(socket.SHUT_WR)
        except OSError:
            pass
    t = threading.Thread(target=pump, args=(a_read, b.sendall, b_shut), daemon=True)
    t.start()
    pump(b.recv, a_write, a_shut)
    t.join()
    b.close()


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    src, dst = sys.argv[1], sys.argv[2]
    if src == "stdio":
        def write(data):
            view = memoryview(data)
            while view:
                view = view[os.write(1, view):]
        relay(lambda n: os.read(0, n), write, lambda: os.close(1), connect(dst))
        return
    family, addr = address(src)
    if family == socket.AF_UNIX and os.path.exists(addr):
        os.unlink(addr)
    srv = socket.socket(family, socket.SOCK_STREAM)
    if family == socket.AF_INET:
        srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(addr)
    srv.listen(16)
    while True:
        conn, _ = srv.accept()

        def serve(conn=conn):
            try:
                out = connect(dst)
            except OSError:
                conn.close()
                return
            def shut():
                try:
                    conn.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
            relay(conn.recv, conn.sendall, shut, out)
            conn.close()
        threading.Thread(target=serve, daemon=True).start()


if __name__ == "__main__":
    main()
