#!/usr/bin/python3
"""HTTPS update server for Zeph's update tests and benchmark.

Serves the files of --root over TLS with the certificate and key given (a
leaf of the test harness's CA), HTTP/1.1 with keep-alive. With --fault the
requests whose path ends in --fault-path (every request when empty) get:

  stall          the headers and --stall-after bytes, then nothing more
  redirect-http  a redirect to the same path over plain http
  redirect-loop  redirect after redirect to itself
  404            "not found"
  wrong-bytes    the file with its first byte changed
  no-length      the file without a Content-Length, ended by closing
  big-length     a Content-Length of 64 GiB, then the file
  short-body     the file's Content-Length, half the file, then the end of the connection
  endless        a chunked body that never ends
  drip           the headers and --stall-after bytes, then one byte a second
                 (always within the client's stall limit) for 30 s, then the rest

Startup prints "READY <port>" on stdout; everything else goes to stderr.
"""

import argparse
import http.server
import os
import signal
import ssl
import sys
import threading
import time
import urllib.parse

FAULTS = ("none", "stall", "redirect-http", "redirect-loop", "404", "wrong-bytes", "no-length", "big-length",
          "short-body", "endless", "drip")

STOP = threading.Event()


def log(msg):
    sys.stderr.write(f"[update {time.strftime('%H:%M:%S')}] {msg}\n")
    sys.stderr.flush()


class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    args = None

    def __init__(self, *a, **kw):
        super().__init__(*a, directory=self.args.root, **kw)

    def log_message(self, fmt, *a):
        log(f"{self.address_string()} {fmt % a}")

    def fault(self):
        path = urllib.parse.urlsplit(self.path).path
        if self.args.fault == "none" or not path.endswith(self.args.fault_path):
            return None
        return self.args.fault

    def local_file(self):
        path = self.translate_path(self.path)
        with open(path, "rb") as f:
            return f.read()

    def send_body(self, data, length=None, close=False):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if length is not None:
            self.send_header("Content-Length", str(length))
        if close:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        fault = self.fault()
        if fault is None:
            return super().do_GET()
        log(f"fault {fault} for {self.path}")
        if fault == "404":
            return self.send_error(404)
        if fault in ("redirect-http", "redirect-loop"):
            port = self.server.server_address[1]
            if fault == "redirect-http":
                target = f"http://127.0.0.1:{port}{self.path}"
            else:
                split = urllib.parse.urlsplit(self.path)
                hop = int(urllib.parse.parse_qs(split.query).get("hop", ["0"])[0]) + 1
                target = f"https://127.0.0.1:{port}{split.path}?hop={hop}"
            self.send_response(302)
            self.send_header("Location", target)
            self.send_header("Content-Length", "0")
            return self.end_headers()
        try:
            data = self.local_file()
        except OSError:
            return self.send_error(404)
        if fault == "wrong-bytes":
            data = bytes([data[0] ^ 0xFF]) + data[1:] if data else b"x"
            return self.send_body(data, len(data))
        if fault == "no-length":
            return self.send_body(data, close=True)
        if fault == "big-length":
            return self.send_body(data, 64 << 30, close=True)
        if fault == "short-body":
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(data[: len(data) // 2])
            self.close_connection = True
            return None
        if fault == "endless":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            chunk = b"x" * 65536
            while not STOP.is_set():
                self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
            self.close_connection = True
            return None
        if fault == "drip":
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            sent = min(self.args.stall_after, len(data))
            self.wfile.write(data[:sent])
            self.wfile.flush()
            for _ in range(30):
                if sent >= len(data) or STOP.wait(1.0):
                    break
                self.wfile.write(data[sent : sent + 1])
                self.wfile.flush()
                sent += 1
            self.wfile.write(data[sent:])
            return None
        if fault == "stall":
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data[: self.args.stall_after])
            self.wfile.flush()
            STOP.wait(3600)
            self.close_connection = True
            return None
        return self.send_error(500)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    context = None

    def get_request(self):
        sock, addr = self.socket.accept()
        # The handshake runs on the request's own thread, so a slow or
        # refusing client holds up nobody else.
        return self.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), addr

    def handle_error(self, request, client_address):
        log(f"{client_address[0]}:{client_address[1]} ended: {sys.exc_info()[1]!r}")


def main():
    parser = argparse.ArgumentParser(description="HTTPS update server for Zeph's tests")
    parser.add_argument("--root", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--listen-host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0, help="0 picks a free port")
    parser.add_argument("--fault", choices=FAULTS, default="none")
    parser.add_argument("--fault-path", default="")
    parser.add_argument("--stall-after", type=int, default=0)
    args = parser.parse_args()
    args.root = os.path.abspath(args.root)

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(args.cert, args.key)
    Handler.args = args
    server = Server((args.listen_host, args.port), Handler)
    server.context = context

    signal.signal(signal.SIGTERM, lambda *_: STOP.set())
    signal.signal(signal.SIGINT, lambda *_: STOP.set())
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True)
    thread.start()
    log(f"serving {args.root} on {args.listen_host}:{server.server_address[1]}, fault={args.fault} {args.fault_path}")
    sys.stdout.write(f"READY {server.server_address[1]}\n")
    sys.stdout.flush()

    while not STOP.wait(0.5):
        pass
    log("shutting down")
    server.shutdown()
    server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
