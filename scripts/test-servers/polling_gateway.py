#!/usr/bin/python3
"""HTTP polling gateway for Zeph's transport tests.

Clients POST "sessionid;key[;newkey],payload" and get back whatever the XMPP
server wrote since their previous request. Each session owns one plain TCP
connection to the c2s port given on the command line. The session id, or an
error code, travels in the ID cookie.

With --tls-cert and --tls-key it serves https instead of http.

Startup prints "READY <port>" on stdout; everything else goes to stderr.
"""

import argparse
import base64
import hashlib
import http.server
import secrets
import signal
import socket
import ssl
import string
import sys
import threading
import time

ERR_UNKNOWN = "0:0"
ERR_SERVER = "-1:0"
ERR_BAD_REQUEST = "-2:0"
ERR_KEY_SEQUENCE = "-3:0"

FAULT_MODES = ("none", "status500", "nocookie", "changedcookie", "errorcookie", "emptycookie")

SESSION_ID_ALPHABET = string.ascii_letters + string.digits


def log(msg):
    sys.stderr.write(f"[gateway {time.strftime('%H:%M:%S')}] {msg}\n")
    sys.stderr.flush()


def key_digest(key: str) -> str:
    return base64.b64encode(hashlib.sha1(key.encode("utf-8")).digest()).decode("ascii")


class Session:
    def __init__(self, sid, key, sock):
        self.sid = sid
        self.key = key
        self.sock = sock
        # Serialises the requests of one session; the client is allowed to
        # post from more than one thread.
        self.request_lock = threading.Lock()
        # Guards the upstream buffer, separately so that the reader thread
        # never waits for a request in progress.
        self.cond = threading.Condition()
        self.buffer = bytearray()
        self.upstream_closed = False
        self.last_used = time.monotonic()
        self.reader = threading.Thread(target=self._read_upstream, name=f"upstream-{sid}", daemon=True)
        self.reader.start()

    def _read_upstream(self):
        try:
            while True:
                data = self.sock.recv(65536)
                if not data:
                    break
                with self.cond:
                    self.buffer += data
                    self.cond.notify_all()
        except OSError:
            pass
        with self.cond:
            self.upstream_closed = True
            self.cond.notify_all()
        log(f"session {self.sid}: upstream closed")

    def forward(self, payload: bytes) -> bool:
        if not payload:
            return True
        try:
            self.sock.sendall(payload)
            return True
        except OSError as exc:
            log(f"session {self.sid}: upstream write failed: {exc}")
            with self.cond:
                self.upstream_closed = True
            return False

    def take(self, wait_s: float):
        """Returns (data, closed); waits up to wait_s for the first byte."""
        deadline = time.monotonic() + wait_s
        with self.cond:
            while not self.buffer and not self.upstream_closed:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self.cond.wait(left)
            data = bytes(self.buffer)
            self.buffer.clear()
            return data, self.upstream_closed

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


class Gateway:
    def __init__(self, args):
        self.target = (args.target_host, args.target_port)
        self.fault = args.fault
        self.fault_after = args.fault_after
        self.wait_s = args.wait_ms / 1000.0
        self.idle_timeout = args.idle_timeout
        self.lock = threading.Lock()
        self.sessions = {}
        self.answered_ok = 0

    def fault_active(self) -> bool:
        with self.lock:
            return self.fault != "none" and self.answered_ok >= self.fault_after

    def count_ok(self):
        with self.lock:
            self.answered_ok += 1

    def new_session_id(self) -> str:
        with self.lock:
            while True:
                sid = "".join(secrets.choice(SESSION_ID_ALPHABET) for _ in range(16))
                if sid not in self.sessions:
                    return sid

    def add(self, session):
        with self.lock:
            self.sessions[session.sid] = session

    def get(self, sid):
        with self.lock:
            return self.sessions.get(sid)

    def drop(self, session):
        with self.lock:
            if self.sessions.get(session.sid) is session:
                del self.sessions[session.sid]
        session.close()

    def reap_idle(self):
        # A client that vanished without closing its stream would otherwise
        # keep an upstream connection open for the gateway's whole life.
        now = time.monotonic()
        with self.lock:
            stale = [s for s in self.sessions.values() if now - s.last_used > self.idle_timeout]
            for s in stale:
                del self.sessions[s.sid]
        for s in stale:
            log(f"session {s.sid}: idle, dropped")
            s.close()

    def close_all(self):
        with self.lock:
            sessions = list(self.sessions.values())
            self.sessions.clear()
        for s in sessions:
            s.close()

    def handle(self, body: bytes):
        """Returns (cookie_value, response_body, log_note)."""
        comma = body.find(b",")
        if comma < 0:
            return ERR_BAD_REQUEST, b"", "no comma"
        try:
            head = body[:comma].decode("ascii")
        except UnicodeDecodeError:
            return ERR_BAD_REQUEST, b"", "non-ascii id/key"
        payload = body[comma + 1:]
        fields = head.split(";")
        if len(fields) not in (2, 3) or not all(fields):
            return ERR_BAD_REQUEST, b"", f"malformed head {head!r}"
        sid, key = fields[0], fields[1]
        new_key = fields[2] if len(fields) == 3 else None

        if sid == "0":
            if new_key is not None:
                # There is no chain yet to switch away from.
                return ERR_BAD_REQUEST, b"", "new key on session creation"
            return self._create(key, payload)

        session = self.get(sid)
        if session is None:
            return ERR_UNKNOWN, b"", f"unknown session {sid}"
        with session.request_lock:
            if self.get(sid) is not session:
                return ERR_UNKNOWN, b"", f"session {sid} gone"
            session.last_used = time.monotonic()
            if key_digest(key) != session.key:
                self.drop(session)
                return ERR_KEY_SEQUENCE, b"", f"session {sid} key=bad payload={len(payload)}"
            session.key = new_key if new_key is not None else key
            note = f"session {sid} key=ok{' (new chain)' if new_key else ''} payload={len(payload)}"
            return self._exchange(session, payload, note)

    def _create(self, key, payload):
        self.reap_idle()
        try:
            sock = socket.create_connection(self.target, timeout=5)
            sock.settimeout(None)
        except OSError as exc:
            return ERR_SERVER, b"", f"upstream connect to {self.target} failed: {exc}"
        session = Session(self.new_session_id(), key, sock)
        with session.request_lock:
            self.add(session)
            note = f"session {session.sid} created key=new payload={len(payload)}"
            return self._exchange(session, payload, note)

    def _exchange(self, session, payload, note):
        session.forward(payload)
        # Waiting only makes sense when something was just sent; a bare poll
        # answers at once.
        data, closed = session.take(self.wait_s if payload else 0.0)
        if not data and closed:
            self.drop(session)
            return ERR_UNKNOWN, b"", note + " upstream gone"
        return session.sid, data, note


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "ZephTestGateway/1"
    gateway = None  # set in main

    def log_message(self, fmt, *args):
        pass

    def _reply(self, status, body=b"", cookie=None):
        self.send_response(status)
        self.send_header("Content-Type", "text/xml")
        self.send_header("Content-Length", str(len(body)))
        if cookie is not None:
            self.send_header("Set-Cookie", f"ID={cookie}; path=/")
        self.end_headers()
        if body:
            self.wfile.write(body)

    def do_GET(self):
        log(f"GET {self.path} -> 405")
        self._reply(405)

    def do_POST(self):
        gw = self.gateway
        length = self.headers.get("Content-Length")
        if length is None or not length.isdigit():
            # Without a length we cannot know where the body ends, and the
            # connection is unusable afterwards.
            self.close_connection = True
            log(f"POST {self.path} without Content-Length -> {ERR_BAD_REQUEST}")
            self._reply(200, b"", ERR_BAD_REQUEST)
            return
        body = self.rfile.read(int(length))

        if gw.fault == "status500" and gw.fault_active():
            log(f"POST len={len(body)} -> 500 (fault)")
            self._reply(500)
            return

        cookie, data, note = gw.handle(body)
        failed = cookie in (ERR_UNKNOWN, ERR_SERVER, ERR_BAD_REQUEST, ERR_KEY_SEQUENCE)
        if not failed and gw.fault_active():
            if gw.fault == "nocookie":
                cookie = None
            elif gw.fault == "changedcookie":
                cookie = gw.new_session_id()
            elif gw.fault == "errorcookie":
                cookie = ERR_UNKNOWN
            elif gw.fault == "emptycookie":
                cookie = ""
            note += f" (fault {gw.fault})"
        elif not failed:
            gw.count_ok()
        log(f"POST {note} -> ID={cookie} out={len(data)}")
        self._reply(200, data, cookie)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser(description="HTTP polling gateway for Zeph's transport tests")
    parser.add_argument("--listen-port", type=int, required=True, help="0 picks a free port")
    parser.add_argument("--listen-host", default="127.0.0.1")
    parser.add_argument("--target-host", default="127.0.0.1")
    parser.add_argument("--target-port", type=int, required=True)
    parser.add_argument("--fault", choices=FAULT_MODES, default="none")
    parser.add_argument("--fault-after", type=int, default=1,
                        help="successful requests answered before the fault kicks in")
    parser.add_argument("--wait-ms", type=int, default=50,
                        help="how long a request carrying data waits for the answer")
    parser.add_argument("--idle-timeout", type=float, default=300.0)
    parser.add_argument("--tls-cert", help="PEM certificate: serve https")
    parser.add_argument("--tls-key", help="PEM private key of --tls-cert")
    args = parser.parse_args()

    gateway = Gateway(args)
    Handler.gateway = gateway
    server = Server((args.listen_host, args.listen_port), Handler)
    if args.tls_cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls_cert, args.tls_key)
        server.socket = context.wrap_socket(server.socket, server_side=True)

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())

    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True)
    thread.start()
    log(f"listening on {args.listen_host}:{server.server_address[1]}, "
        f"relaying to {args.target_host}:{args.target_port}, fault={args.fault}")
    sys.stdout.write(f"READY {server.server_address[1]}\n")
    sys.stdout.flush()

    while not stop.wait(0.5):
        pass
    log("shutting down")
    server.shutdown()
    server.server_close()
    gateway.close_all()
    return 0


if __name__ == "__main__":
    sys.exit(main())
