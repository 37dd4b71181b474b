#!/usr/bin/env python3
"""A stand-in web server for what real servers do not do: failing HEADs, pages without "/",
pages that are not HTML, wrong ranges, redirects. Usage: standin.py PORT METHODS_LOG [FAIL_FLAG]
Every request's method and path are appended to METHODS_LOG. While the file FAIL_FLAG exists,
HEAD /e2e/b.txt answers 500."""
import http.server
import os
import sys

PORT = int(sys.argv[1])
LOG = sys.argv[2]
FAIL_FLAG = sys.argv[3] if len(sys.argv) > 3 else None
FILE = b"0123456789" * 10  # 100 bytes


def page(*links):
    body = "<html><body>" + "".join('<a href="%s">%s</a>' % (l, l) for l in links) + "</body></html>"
    return body.encode()


PAGES = {
    "/h404/": page("ok.txt", "gone.txt"),
    "/h500/": page("ok.txt", "bad.txt"),
    "/hdrop/": page("ok.txt", "drop.txt"),
    "/ns/": page("docs", "file.txt"),
    "/ns/docs/": page("inner.txt"),
    "/hdr/": page("c.txt"),
    "/redir/": page("x.txt"),
    "/e2e/": page("a.txt", "b.txt"),
}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, code, ctype, body, extra=None, head=False):
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Last-Modified", "Thu, 02 Jan 2020 03:04:05 GMT")
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.end_headers()
        if not head:
            self.wfile.write(body)

    def answer(self, head):
        with open(LOG, "a") as f:
            f.write("%s %s\n" % (self.command, self.path))
        p = self.path
        if p in PAGES:
            return self.send(200, "text/html; charset=utf-8", PAGES[p], head=head)
        if p == "/plain/":
            return self.send(200, "text/plain", b"not a page", head=head)
        if p == "/h500/bad.txt" and head:
            return self.send(500, "text/plain", b"", head=True)
        if p == "/e2e/b.txt" and head and FAIL_FLAG and os.path.exists(FAIL_FLAG):
            return self.send(500, "text/plain", b"", head=True)
        if p == "/hdrop/drop.txt" and head:
            self.close_connection = True
            self.connection.shutdown(2)
            return
        if p == "/h404/gone.txt":
            return self.send(404, "text/plain", b"", head=head)
        if p == "/ns/docs":
            return self.send(200, "text/html; charset=utf-8", page("inner.txt"), head=head)
        if p == "/hdr/c.txt":
            cookies = self.headers.get_all("Cookie") or []
            code = 200 if cookies == ["a=b", "c=d"] else 403
            return self.send(code, "text/plain", FILE, head=head)
        if p == "/redir":
            return self.send(301, "text/plain", b"", {"Location": "/redir/"}, head=head)
        if p == "/badrange.bin" and self.headers.get("Range") and not head:
            return self.send(206, "application/octet-stream", FILE[:10], {"Content-Range": "bytes 0-9/100"})
        if p.endswith(".txt") or p.endswith(".bin"):
            return self.send(200, "text/plain", FILE, head=head)
        return self.send(404, "text/plain", b"", head=head)

    def do_GET(self):
        self.answer(False)

    def do_HEAD(self):
        self.answer(True)


http.server.ThreadingHTTPServer(("127.0.0.1", PORT), Handler).serve_forever()
