#!/usr/bin/env python3
"""A loopback HTTP CONNECT proxy for the tests: tunnels every CONNECT to the address it names (or, with --to, to
one fixed host:port), optionally asking for Basic credentials first (407), and logs every tunnel to --log as
"CONNECT target AUTHORIZATION-OR-none". Prints its port as the first line of standard output.

  connect_proxy.py [--basic user:password] [--to host:port] [--log FILE]
"""
import argparse
import base64
import socket
import threading


def pipe(a, b):
    try:
        while True:
            data = a.recv(65536)
            if not data:
                break
            b.sendall(data)
    except OSError:
        pass
    finally:
        for s in (a, b):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def handle(conn, args):
    f = conn.makefile("rb")
    line = f.readline().decode("latin-1").strip()
    headers = {}
    while True:
        h = f.readline().decode("latin-1").strip()
        if not h:
            break
        k, _, v = h.partition(":")
        headers[k.strip().lower()] = v.strip()
    method, target, _ = line.split(" ", 2)
    auth = headers.get("proxy-authorization", "none")
    with open(args.log, "a") as log:
        log.write(f"{method} {target} {auth}\n")
    if method != "CONNECT":
        conn.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
        conn.close()
        return
    if args.basic and auth != "Basic " + base64.b64encode(args.basic.encode()).decode():
        conn.sendall(b'HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm="tests"\r\n'
                     b"Content-Length: 0\r\n\r\n")
        conn.close()
        return
    host, port = (args.to or target).rsplit(":", 1)
    try:
        upstream = socket.create_connection((host, int(port)))
    except OSError:
        conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
        conn.close()
        return
    conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
    threading.Thread(target=pipe, args=(conn, upstream), daemon=True).start()
    pipe(upstream, conn)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--basic")
    p.add_argument("--to")
    p.add_argument("--log", default="/dev/null")
    args = p.parse_args()
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    s.listen(64)
    print(s.getsockname()[1], flush=True)
    while True:
        c, _ = s.accept()
        threading.Thread(target=handle, args=(c, args), daemon=True).start()


if __name__ == "__main__":
    main()
