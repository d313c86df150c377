#!/usr/bin/env python3
"""A loopback HTTP(S) server that stands in for a web server or object store in the tests.

Serves the files of a directory with HEAD and ranged GET over HTTP/1.1 (kept connections, Content-Length bodies)
and can script faults. Prints the port it listens on as the first line of standard output, then serves until
killed. Every request is logged to --log as "METHOD PATH RANGE STATUS BYTES" (the body bytes sent).

  http_standin.py DIR [--port 0] [--cert CERT --key KEY] [--log FILE]
                  [--fault KIND:COUNT] ...            faults of the first COUNT ranged GETs:
      500           answer 500
      drop          announce the body, send half of it, close
      ignore-range  answer 200 with the whole file
      shift         answer 206 with the range moved by one byte
      silence       accept and say nothing for 3600 s
      close         answer, then close the kept connection behind the client's back
"""
import argparse
import os
import socket
import ssl
import sys
import threading
import time
from email.utils import formatdate
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

args = None
faults = []
lock = threading.Lock()


def take_fault():
    with lock:
        for f in faults:
            if f[1] > 0:
                f[1] -= 1
                return f[0]
    return None


def log(line):
    if args.log:
        with lock, open(args.log, "a") as out:
            out.write(line + "\n")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def file(self):
        path = os.path.normpath(os.path.join(args.dir, self.path.split("?")[0].lstrip("/")))
        if not path.startswith(os.path.abspath(args.dir)):
            return None, 403
        if not os.path.isfile(path):
            return None, 404
        if not os.access(path, os.R_OK):
            return None, 403
        return path, 200

    def error(self, status):
        body = f"status {status}\n".encode()
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)
        log(f"{self.command} {self.path} - {status} {len(body)}")

    def do_HEAD(self):
        path, status = self.file()
        if not path:
            return self.error(status)
        st = os.stat(path)
        self.send_response(200)
        self.send_header("Content-Length", str(st.st_size))
        self.send_header("Last-Modified", formatdate(st.st_mtime, usegmt=True))
        self.send_header("Accept-Ranges", "bytes")
        self.end_headers()
        log(f"HEAD {self.path} - 200 0")

    def do_GET(self):
        path, status = self.file()
        if not path:
            return self.error(status)
        size = os.path.getsize(path)
        rng = self.headers.get("Range")
        first, last = 0, size - 1
        if rng and rng.startswith("bytes="):
            a, b = rng[6:].split("-")
            first, last = int(a), min(int(b), size - 1)
        fault = take_fault() if rng else None
        if fault == "500":
            return self.error(500)
        if fault == "silence":
            time.sleep(3600)
            return
        if fault == "ignore-range":
            first, last, rng = 0, size - 1, None
        shift = 1 if fault == "shift" else 0
        with open(path, "rb") as f:
            f.seek(first + shift)
            data = f.read(last - first + 1)
        self.send_response(206 if rng else 200)
        if rng:
            self.send_header("Content-Range", f"bytes {first + shift}-{first + shift + len(data) - 1}/{size}")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if fault == "drop":
            self.wfile.write(data[:len(data) // 2])
            self.wfile.flush()
            self.close_connection = True
            log(f"GET {self.path} {rng} drop {len(data) // 2}")
            return
        self.wfile.write(data)
        log(f"GET {self.path} {rng or '-'} {206 if rng else 200} {len(data)}")
        if fault == "close":
            self.wfile.flush()
            self.close_connection = True


def main():
    global args
    p = argparse.ArgumentParser()
    p.add_argument("dir")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--log")
    p.add_argument("--fault", action="append", default=[])
    args = p.parse_args()
    args.dir = os.path.abspath(args.dir)
    for f in args.fault:
        kind, count = f.split(":")
        faults.append([kind, int(count)])
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
