#!/usr/bin/env python3
"""HTTP/1.1 test peer for the client tests. Listens on 127.0.0.1 and --port (a free one when 0 or
none is given), prints the port.

Routes (query parameters in brackets):
  /echo (any method, and any unknown path): JSON with method, target, headers, body facts, client
  /status [code, reason]     status line as given; without reason, none is sent
  /big [size, hold, chunked] size bytes of b[i] = i % 251; after `hold` bytes wait for /release
  /release                   lets a held /big go on
  /stall [head, body, bytes] sleep `head` s before the head, or send `bytes` then sleep `body` s
  /redirect [code, to]       redirect to `to`
  /loop                      redirects to itself
  /reset [bytes]             sends part of the body, then resets the connection
  /short                     announces 100 bytes, sends 10, closes
  /empty                     closes without answering
  /setcookie [v]             sets the cookie session=v
  /gzip                      a gzip body when the request accepts gzip
Options: --cert FILE --key FILE [--client-ca FILE] serve TLS (requiring client certificates
signed by the given CA).
"""
import argparse
import gzip
import json
import socket
import ssl
import struct
import sys
import threading
import time
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

PATTERN = bytes(i % 251 for i in range(251 * 4096))
RELEASE = threading.Event()
GZIP_TEXT = b"hello gzip " * 1000


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def setup(self):
        super().setup()
        if isinstance(self.connection, ssl.SSLSocket):
            self.connection.do_handshake()

    def read_body(self):
        te = self.headers.get("Transfer-Encoding", "")
        if "chunked" in te.lower():
            out = bytearray()
            while True:
                line = self.rfile.readline()
                size = int(line.split(b";")[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return bytes(out), True
                out += self.rfile.read(size)
                self.rfile.readline()
        n = int(self.headers.get("Content-Length", "0") or "0")
        return self.rfile.read(n), False

    def reply(self, code, body=b"", headers=(), reason=None):
        self.send_response(code, reason)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def write_pattern(self, start, end, chunked):
        while start < end:
            off = start % len(PATTERN)
            n = min(len(PATTERN) - off, end - start)
            data = PATTERN[off:off + n]
            if chunked:
                self.wfile.write(b"%x\r\n" % len(data) + data + b"\r\n")
            else:
                self.wfile.write(data)
            start += n

    def handle_any(self):
        url = urlsplit(self.path)
        q = {k: v[0] for k, v in parse_qs(url.query, keep_blank_values=True).items()}
        path = url.path
        if path == "/status":
            code = int(q.get("code", "200"))
            line = "HTTP/1.1 %d" % code
            if "reason" in q:
                line += " " + q["reason"]
            self.read_body()
            self.wfile.write((line + "\r\nContent-Length: 6\r\n\r\nstatus").encode())
            return
        if path == "/big":
            self.read_body()
            size = int(q.get("size", "0"))
            hold = int(q.get("hold", "-1"))
            chunked = q.get("chunked") == "1"
            self.send_response(200)
            if chunked:
                self.send_header("Transfer-Encoding", "chunked")
            else:
                self.send_header("Content-Length", str(size))
            self.end_headers()
            if hold >= 0:
                self.write_pattern(0, hold, chunked)
                self.wfile.flush()
                RELEASE.wait(20)
                self.write_pattern(hold, size, chunked)
            else:
                self.write_pattern(0, size, chunked)
            if chunked:
                self.wfile.write(b"0\r\n\r\n")
            return
        if path == "/release":
            RELEASE.set()
            return self.reply(200, b"released")
        if path == "/stall":
            self.read_body()
            if "head" in q:
                time.sleep(float(q["head"]))
                return self.reply(200, b"late")
            n = int(q.get("bytes", "0"))
            self.send_response(200)
            self.send_header("Content-Length", str(n + 10))
            self.end_headers()
            self.write_pattern(0, n, False)
            self.wfile.flush()
            time.sleep(float(q.get("body", "0")))
            self.write_pattern(n, n + 10, False)
            return
        if path == "/redirect":
            self.read_body()
            return self.reply(int(q.get("code", "302")), b"redirecting", [("Location", q.get("to", "/echo"))])
        if path == "/loop":
            self.read_body()
            return self.reply(302, b"", [("Location", "/loop")])
        if path == "/reset":
            self.read_body()
            self.send_response(200)
            self.send_header("Content-Length", "100000")
            self.end_headers()
            self.write_pattern(0, int(q.get("bytes", "0")), False)
            self.wfile.flush()
            time.sleep(0.2)
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.connection.close()
            self.close_connection = True
            return
        if path == "/short":
            self.read_body()
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"0123456789")
            self.wfile.flush()
            self.close_connection = True
            return
        if path == "/empty":
            self.read_body()
            self.close_connection = True
            return
        if path == "/setcookie":
            self.read_body()
            return self.reply(200, b"ok", [("Set-Cookie", "session=%s; Path=/" % q.get("v", "x"))])
        if path == "/gzip":
            self.read_body()
            if "gzip" in self.headers.get("Accept-Encoding", ""):
                return self.reply(200, gzip.compress(GZIP_TEXT), [("Content-Encoding", "gzip")])
            return self.reply(200, GZIP_TEXT)
        body, chunked = self.read_body()
        peer = self.connection.getpeercert() if isinstance(self.connection, ssl.SSLSocket) else None
        info = {
            "method": self.command,
            "target": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "length": len(body),
            "crc": zlib.crc32(body),
            "body": body.decode("latin-1") if len(body) <= 65536 else "",
            "chunked": chunked,
            "client": "%s:%d" % self.client_address[:2],
            "peer_cert": bool(peer),
        }
        self.reply(200, json.dumps(info).encode(),
                   [("Content-Type", "application/json"), ("X-Reply", "r1"), ("X-Reply", "r2"),
                    ("X-Client-Port", str(self.client_address[1]))])

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = do_PROPFIND = handle_any


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--client-ca")
    args = ap.parse_args()
    srv = Server(("127.0.0.1", args.port), Handler)
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        if args.client_ca:
            ctx.verify_mode = ssl.CERT_REQUIRED
            ctx.load_verify_locations(args.client_ca)
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True, do_handshake_on_connect=False)
    print(srv.server_address[1], flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    main()
