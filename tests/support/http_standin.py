#!/usr/bin/env python3
"""A loopback HTTP(S) server that stands in for a web server or object store in the tests.

Serves the files of a directory with HEAD and ranged GET over HTTP/1.1 (kept connections, Content-Length bodies)
and can script faults. Prints the port it listens on as the first line of standard output, then serves until
killed. Every request is logged to --log as "METHOD PATH RANGE STATUS BYTES" (the body bytes sent), and every
connection accepted as "CONNECTION".

  http_standin.py DIR [--port 0] [--cert CERT --key KEY] [--log FILE]
                  [--fault KIND:COUNT] ...            faults of the first COUNT ranged GETs:
      500           answer 500
      drop          announce the body, send half of it, close
      ignore-range  answer 200 with the whole file
      shift         answer 206 with the range moved by one byte
      silence       accept and say nothing for 3600 s
      close         answer, then close the kept connection behind the client's back

A path naming a folder serves the folder's file "index" (the instance-metadata stand-in is such a folder).

Object-store mode (--store s3|oss): the bucket is the first label of the Host header and the object is
DIR/bucket/key. Every request must be signed with one of the --keys ID:SECRET[:TOKEN]: SigV4 (checked with
python3-botocore's signer) for s3, the OSS HMAC-SHA1 header signature for oss; a mismatch is answered 403. For s3,
--bucket-region R answers a request signed for another region with 301 and "x-amz-bucket-region: R". --domain is
the regional endpoint domain the Host header must end with.
"""
import argparse
import base64
import hashlib
import hmac
import os
import re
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

    def setup(self):
        super().setup()
        log("CONNECTION")

    def file(self):
        rel = self.path.split("?")[0].lstrip("/")
        if args.store:
            status = check_s3(self) if args.store == "s3" else check_oss(self)
            if status != 200:
                return None, status
            rel = os.path.join(self.headers.get("Host", "").split(".")[0], rel)
        path = os.path.normpath(os.path.join(args.dir, rel))
        if os.path.isdir(path):
            path = os.path.join(path, "index")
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
        if status == 301 and args.bucket_region:
            self.send_header("x-amz-bucket-region", args.bucket_region)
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


def credentials(key_id):
    for k in args.keys:
        parts = k.split(":")
        if parts[0] == key_id:
            return parts[1], parts[2] if len(parts) > 2 else None
    return None, None


def check_s3(h):
    from botocore.auth import S3SigV4Auth
    from botocore.awsrequest import AWSRequest
    from botocore.credentials import Credentials
    m = re.fullmatch(r"AWS4-HMAC-SHA256 Credential=([^/]+)/(\d{8})/([^/]+)/s3/aws4_request, "
                     r"SignedHeaders=([^,]+), Signature=([0-9a-f]{64})", h.headers.get("Authorization", ""))
    if not m:
        return 403
    key_id, day, region, signed, signature = m.groups()
    secret, token = credentials(key_id)
    stamp = h.headers.get("X-Amz-Date", "")
    names = signed.split(";")
    needed = ["host", "x-amz-content-sha256", "x-amz-date"] + (["x-amz-security-token"] if token else [])
    if (secret is None or not stamp.startswith(day) or any(n not in names for n in needed)
            or h.headers.get("X-Amz-Content-SHA256") != hashlib.sha256(b"").hexdigest()
            or (token and h.headers.get("X-Amz-Security-Token") != token)):
        return 403
    if args.bucket_region and region != args.bucket_region:
        return 301
    host = h.headers.get("Host", "")
    if not host.endswith(".s3." + region + args.domain):
        return 400
    request = AWSRequest(method=h.command, url="https://" + host + h.path,
                         headers={n: h.headers.get(n, "") for n in names})
    request.context["timestamp"] = stamp
    auth = S3SigV4Auth(Credentials(key_id, secret, token), "s3", region)
    expected = auth.signature(auth.string_to_sign(request, auth.canonical_request(request)), request)
    return 200 if hmac.compare_digest(expected, signature) else 403


def check_oss(h):
    m = re.fullmatch(r"OSS ([^:]+):(.+)", h.headers.get("Authorization", ""))
    if not m:
        return 403
    secret, token = credentials(m.group(1))
    if secret is None or (token and h.headers.get("X-OSS-Security-Token") != token):
        return 403
    host = h.headers.get("Host", "")
    if not host.endswith(args.domain):
        return 400
    oss = "".join(f"{k.lower()}:{v}\n" for k, v in sorted(h.headers.items(), key=lambda kv: kv[0].lower())
                  if k.lower().startswith("x-oss-"))
    text = (f"{h.command}\n{h.headers.get('Content-MD5', '')}\n{h.headers.get('Content-Type', '')}\n"
            f"{h.headers.get('Date', '')}\n{oss}/{host.split('.')[0]}{h.path}")
    expected = base64.b64encode(hmac.new(secret.encode(), text.encode(), hashlib.sha1).digest()).decode()
    return 200 if hmac.compare_digest(expected, m.group(2)) else 403


def main():
    global args
    p = argparse.ArgumentParser()
    p.add_argument("dir")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--log")
    p.add_argument("--fault", action="append", default=[])
    p.add_argument("--store", choices=["s3", "oss"])
    p.add_argument("--keys", action="append", default=[])
    p.add_argument("--bucket-region")
    p.add_argument("--domain", default="")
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
