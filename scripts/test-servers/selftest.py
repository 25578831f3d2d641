#!/usr/bin/python3
"""Quick check of the test servers themselves, so that a failing transport
test points at the client and not at its fixture.

Run with /usr/bin/python3; exits non-zero when anything is off.
"""

import base64
import hashlib
import http.client
import os
import re
import secrets
import socket
import sys
import threading
import time
import zlib

from selftest_tools import HERE, Runner, ServerProcess, free_port
from xmlstream import Inflater

GATEWAY = os.path.join(HERE, "polling_gateway.py")
ZLIB_SERVER = os.path.join(HERE, "zlib_server.py")

BUDGET = 20.0


# --- upstream stand-in for the gateway ---------------------------------------

class EchoServer:
    """Echoes bytes; hangs up after echoing a stream end, like a server would."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(32)
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.closed = 0
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(sock,), daemon=True).start()

    def _serve(self, sock):
        try:
            while True:
                data = sock.recv(65536)
                if not data:
                    break
                sock.sendall(data)
                if b"</stream:stream>" in data:
                    break
        except OSError:
            pass
        sock.close()
        with self.lock:
            self.closed += 1

    def closed_count(self):
        with self.lock:
            return self.closed


# --- gateway client ----------------------------------------------------------

def key_digest(key):
    return base64.b64encode(hashlib.sha1(key.encode()).digest()).decode()


def key_chain(n):
    """Keys in the order they are to be sent: each hashes to the one before."""
    keys = [secrets.token_hex(8)]
    for _ in range(n):
        keys.append(key_digest(keys[-1]))
    return keys[::-1]


class Reply:
    def __init__(self, resp):
        self.status = resp.status
        self.body = resp.read()
        self.content_type = resp.getheader("Content-Type")
        raw = resp.getheader("Set-Cookie")
        self.cookie = None
        if raw is not None:
            m = re.match(r"ID=([^;]*)", raw)
            assert m, f"odd cookie {raw!r}"
            self.cookie = m.group(1)
            assert "path=/" in raw, raw


class PollClient:
    def __init__(self, port):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)

    def post(self, body):
        self.conn.request("POST", "/http-poll/", body=body, headers={"Content-Type": "application/x-www-form-urlencoded"})
        return Reply(self.conn.getresponse())

    def get(self):
        self.conn.request("GET", "/")
        return Reply(self.conn.getresponse())


class Session:
    """Drives one polling session along a key chain."""

    def __init__(self, client, chain_len=50):
        self.client = client
        self.keys = key_chain(chain_len)
        self.next = 0
        r = client.post(f"0;{self.take_key()},".encode())
        assert r.status == 200, r.status
        assert r.cookie and re.fullmatch(r"[A-Za-z0-9]{16}", r.cookie), r.cookie
        assert r.content_type.startswith("text/xml"), r.content_type
        assert r.body == b""
        self.sid = r.cookie

    def take_key(self):
        k = self.keys[self.next]
        self.next += 1
        return k

    def send(self, payload=b""):
        return self.client.post(f"{self.sid};{self.take_key()},".encode() + payload)

    def collect(self, expected_len, first=b"", timeout=3.0):
        data = bytearray(first)
        deadline = time.monotonic() + timeout
        while len(data) < expected_len and time.monotonic() < deadline:
            r = self.send()
            assert r.status == 200 and r.cookie == self.sid, (r.status, r.cookie)
            data += r.body
            if not r.body:
                time.sleep(0.01)
        return bytes(data)


# --- gateway tests -----------------------------------------------------------

def t_gateway_relay(gw, echo):
    s = Session(PollClient(gw.port))
    payload = "<stream:stream to='zeph.test'><message><body>héllo ☃ 𝄞 Ω</body></message>".encode()
    r = s.send(payload)
    assert r.status == 200 and r.cookie == s.sid
    assert s.collect(len(payload), r.body) == payload
    r = s.send()
    assert (r.status, r.cookie, r.body) == (200, s.sid, b"")

    # Bytes that are not valid UTF-8 must pass untouched as well.
    odd = b"\xff\xfe<x>\xc3</x>"
    r = s.send(odd)
    assert s.collect(len(odd), r.body) == odd

    big = ("ŝ" * 50000 + "".join(chr(0x4e00 + i % 500) for i in range(60000))).encode()
    r = s.send(big)
    assert s.collect(len(big), r.body) == big


def t_gateway_key_chain(gw, echo):
    client = PollClient(gw.port)
    s = Session(client)
    for _ in range(5):
        assert s.send(b"<p/>").cookie == s.sid

    closed_before = echo.closed_count()
    r = client.post(f"{s.sid};{secrets.token_hex(8)},<p/>".encode())
    assert (r.status, r.cookie, r.body) == (200, "-3:0", b""), (r.status, r.cookie)
    deadline = time.monotonic() + 2
    while echo.closed_count() == closed_before and time.monotonic() < deadline:
        time.sleep(0.01)
    assert echo.closed_count() > closed_before, "upstream not closed after key error"
    # The session is gone; even the right key does not bring it back.
    assert s.send().cookie == "0:0"

    # Replaying a key that was already used is a sequence error too.
    s = Session(client)
    s.send()
    s.next -= 1
    assert s.send().cookie == "-3:0"

    # Switching to a fresh chain: the last key of the old chain is checked,
    # then only the new chain is accepted.
    s = Session(client)
    s.send()
    new_chain = key_chain(10)
    r = client.post(f"{s.sid};{s.take_key()};{new_chain[0]},".encode())
    assert r.cookie == s.sid, r.cookie
    s.keys, s.next = new_chain, 1
    echoed = bytearray()
    for _ in range(3):
        r = s.send(b"<q/>")
        assert r.cookie == s.sid
        echoed += r.body
    assert s.collect(12, echoed) == b"<q/>" * 3

    s2 = Session(client)
    s2.send()
    r = client.post(f"{s2.sid};{s2.keys[s2.next]};{key_chain(3)[0]},".encode())
    assert r.cookie == s2.sid
    s2.next += 1
    assert s2.send().cookie == "-3:0", "old chain still accepted after switch"

    # A switch carrying a wrong key is refused like any wrong key.
    s3 = Session(client)
    r = client.post(f"{s3.sid};nonsense;{key_chain(3)[0]},".encode())
    assert r.cookie == "-3:0"


def t_gateway_bad_requests(gw, echo):
    client = PollClient(gw.port)
    for body in (b"no comma here", b"0,<x/>", b";,", b"0;;,", b"0;k;new,", b"0;k\xc3\xa9,",
                 b"a;b;c;d,"):
        r = client.post(body)
        assert (r.status, r.cookie) == (200, "-2:0"), (body, r.status, r.cookie)
    r = client.post(b"NoSuchSession123;key,<x/>")
    assert (r.status, r.cookie) == (200, "0:0"), r.cookie
    assert client.get().status == 405
    # The connection is still usable after all that.
    Session(client)


def t_gateway_upstream_close(gw, echo):
    s = Session(PollClient(gw.port))
    payload = b"<presence/></stream:stream>"
    r = s.send(payload)
    got = bytearray(r.body)
    deadline = time.monotonic() + 2
    while len(got) < len(payload):
        assert time.monotonic() < deadline, "echo not relayed before close"
        r = s.send()
        assert r.cookie == s.sid, r.cookie
        got += r.body
    assert bytes(got) == payload
    r = s.send()
    assert (r.cookie, r.body) == ("0:0", b""), (r.cookie, r.body)
    assert s.send().cookie == "0:0"


def t_gateway_first_request_payload(gw, echo):
    client = PollClient(gw.port)
    chain = key_chain(5)
    header = b"<?xml version='1.0'?><stream:stream to='x'>"
    r = client.post(f"0;{chain[0]},".encode() + header)
    assert r.status == 200 and re.fullmatch(r"[A-Za-z0-9]{16}", r.cookie)
    got = r.body
    i = 1
    while len(got) < len(header) and i < len(chain):
        got += client.post(f"{r.cookie};{chain[i]},".encode()).body
        i += 1
    assert got == header


def t_gateway_concurrency(gw, echo):
    errors = []

    def worker(n):
        try:
            s = Session(PollClient(gw.port))
            for i in range(10):
                payload = f"<m n='{n}' i='{i}'>ü</m>".encode()
                r = s.send(payload)
                assert s.collect(len(payload), r.body) == payload
        except Exception as exc:  # collected and reported by the main thread
            errors.append(f"worker {n}: {exc!r}")

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors

    # Two requests of one session posted at the same time from different
    # connections: both must be answered, each exactly once, and the
    # session must stay intact.
    s = Session(PollClient(gw.port))
    a, b = PollClient(gw.port), PollClient(gw.port)
    ka, kb = s.take_key(), s.take_key()
    replies = {}
    ta = threading.Thread(target=lambda: replies.__setitem__("a", a.post(f"{s.sid};{ka},<a/>".encode())))
    ta.start()
    time.sleep(0.005)
    tb = threading.Thread(target=lambda: replies.__setitem__("b", b.post(f"{s.sid};{kb},<b/>".encode())))
    tb.start()
    ta.join()
    tb.join()
    assert replies["a"].cookie == s.sid and replies["b"].cookie == s.sid, \
        (replies["a"].cookie, replies["b"].cookie)
    got = s.collect(8, replies["a"].body + replies["b"].body)
    assert got == b"<a/><b/>", got


def t_gateway_upstream_unreachable(_gw, _echo):
    with ServerProcess([GATEWAY, "--listen-port", "0", "--target-host", "127.0.0.1",
                        "--target-port", str(free_port())]) as gw:
        r = PollClient(gw.port).post(f"0;{key_chain(1)[0]},".encode())
        assert (r.status, r.cookie) == (200, "-1:0"), (r.status, r.cookie)


def t_gateway_faults(_gw, echo):
    def expect(mode, r, sid, payload):
        if mode == "status500":
            assert r.status == 500, r.status
            return
        assert r.status == 200, r.status
        if mode == "nocookie":
            assert r.cookie is None, r.cookie
        elif mode == "changedcookie":
            assert r.cookie and r.cookie != sid and re.fullmatch(r"[A-Za-z0-9]{16}", r.cookie), r.cookie
        elif mode == "errorcookie":
            assert r.cookie == "0:0", r.cookie
        elif mode == "emptycookie":
            assert r.cookie == "", r.cookie
        elif mode == "none":
            assert r.cookie == sid

    procs = {mode: ServerProcess([GATEWAY, "--listen-port", "0", "--target-port", str(echo.port),
                                  "--fault", mode])
             for mode in ("none", "status500", "nocookie", "changedcookie", "errorcookie", "emptycookie")}
    try:
        for mode, gw in procs.items():
            s = Session(PollClient(gw.port))  # the first request is always fine
            expect(mode, s.send(b"<x/>"), s.sid, b"<x/>")
            expect(mode, s.send(), s.sid, b"")
            # Even a brand-new session is hit once the fault is active.
            r = PollClient(gw.port).post(f"0;{key_chain(1)[0]},".encode())
            expect(mode, r, r.cookie if mode == "none" else None, b"")
    finally:
        for gw in procs.values():
            gw.stop()


# --- zlib client -------------------------------------------------------------

CLIENT_HEADER = (b"<?xml version='1.0'?><stream:stream to='localhost' xmlns='jabber:client' "
                 b"xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>")
UNSUPPORTED_METHOD = (b"<failure xmlns='http://jabber.org/protocol/compress'>"
                      b"<unsupported-method/></failure>")


class ZClient:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.comp = None
        self.decomp = None
        self.buf = bytearray()
        self.raw_in = 0
        self.raw_out = 0

    def send(self, data):
        if self.comp is not None:
            data = self.comp.compress(data) + self.comp.flush(zlib.Z_SYNC_FLUSH)
        self.raw_out += len(data)
        self.sock.sendall(data)

    def _inflate(self, raw):
        return raw if self.decomp is None else self.decomp.inflate(raw)

    def read_until(self, needle):
        """Returns everything up to and including needle, keeps the rest."""
        while True:
            i = self.buf.find(needle)
            if i >= 0:
                out = bytes(self.buf[:i + len(needle)])
                del self.buf[:i + len(needle)]
                return out
            raw = self.sock.recv(65536)
            if not raw:
                raise AssertionError(f"EOF while waiting for {needle[:60]!r}; have {bytes(self.buf[:200])!r}")
            self.raw_in += len(raw)
            self.buf += self._inflate(raw)

    def expect_eof(self):
        assert not self.buf.strip(), bytes(self.buf)
        raw = self.sock.recv(65536)
        assert raw == b"" or not self._inflate(raw).strip(), "data after stream end"

    def open_stream(self):
        self.send(CLIENT_HEADER)
        got = self.read_until(b"</stream:features>")
        assert b"<stream:stream " in got and b"id='zlib1'" in got, got
        assert b"<method>zlib</method>" in got, got

    def request_compression(self, method=b"zlib"):
        self.send(b'<compress xmlns="http://jabber.org/protocol/compress"><method>' + method +
                  b"</method></compress>")

    def start_compression(self):
        self.request_compression()
        got = self.read_until(b"/>")
        assert got == b"<compressed xmlns='http://jabber.org/protocol/compress'/>", got
        assert not self.buf, bytes(self.buf)
        self.comp = zlib.compressobj()
        self.decomp = Inflater()
        self.send(CLIENT_HEADER)
        got = self.read_until(b"<stream:features/>")
        assert b"<stream:stream " in got, got

    def echo(self, element):
        self.send(element)
        got = self.read_until(element)
        assert got == element, got[:200]

    def close_stream(self):
        self.send(b"</stream:stream>")
        got = self.read_until(b"</stream:stream>")
        assert got == b"</stream:stream>", got
        self.expect_eof()
        self.sock.close()


def zlib_server(mode):
    return ServerProcess([ZLIB_SERVER, "--port", "0", "--mode", mode])


def compressed_client(srv):
    c = ZClient(srv.port)
    c.open_stream()
    c.start_compression()
    return c


def check_echo_session(c):
    c.echo("<message to='a@b' id='m1'><body>héllo ☃ 𝄞</body></message>".encode())
    c.echo(b"<iq type='get' id='x>y'><query xmlns='q'/></iq>")
    c.echo(b"<r xmlns='urn:xmpp:sm:3'/>")
    c.send(b"    ")
    assert c.read_until(b"/>") == b"<keepalive-seen n='4'/>"
    time.sleep(0.05)
    c.send(b" ")
    assert c.read_until(b"/>") == b"<keepalive-seen n='1'/>"


# --- zlib tests --------------------------------------------------------------

def t_zlib_echo():
    with zlib_server("echo") as srv:
        c = compressed_client(srv)
        check_echo_session(c)

        # A stanza far larger than one read, sent in many flushed pieces.
        body = base64.b64encode(os.urandom(200 * 1024))
        stanza = b"<message id='large'><body>" + body + b"</body></message>"
        before_out, before_in = c.raw_out, c.raw_in
        for i in range(0, len(stanza), 7000):
            c.send(stanza[i:i + 7000])
        assert c.raw_out - before_out > 64 * 1024
        assert c.read_until(b"</message>") == stanza
        assert c.raw_in - before_in > 64 * 1024
        c.echo(b"<after-large/>")
        c.close_stream()

        # Further connections work too; an unknown method is refused and the
        # client may then ask for zlib.
        c = ZClient(srv.port)
        c.open_stream()
        c.request_compression(b"lzw")
        assert c.read_until(b"</failure>") == UNSUPPORTED_METHOD
        c.start_compression()
        c.echo(b"<presence/>")
        c.close_stream()

        # Stream closed before compression.
        c = ZClient(srv.port)
        c.open_stream()
        c.close_stream()


def t_zlib_restart():
    with zlib_server("restart") as srv:
        c = compressed_client(srv)
        got = c.read_until(b"</message>")
        assert got == b"<message id='a'><body>first</body></message>", got
        got = c.read_until(b"</message>")
        assert got == b"<message id='b'><body>second</body></message>", got
        assert c.decomp.finished == 1, c.decomp.finished
        check_echo_session(c)

        # The server copes with the client restarting its zlib stream too.
        last = c.comp.compress(b"<m id='end-of-first'/>") + c.comp.flush(zlib.Z_FINISH)
        c.comp = zlib.compressobj()
        c.sock.sendall(last + c.comp.compress(b"<m id='start-of-second'/>") + c.comp.flush(zlib.Z_SYNC_FLUSH))
        assert c.read_until(b"/>") == b"<m id='end-of-first'/>"
        assert c.read_until(b"/>") == b"<m id='start-of-second'/>"
        c.echo(b"<presence/>")
        c.close_stream()


def t_zlib_big():
    with zlib_server("big") as srv:
        c = compressed_client(srv)
        before = c.raw_in
        got = c.read_until(b"</message>")
        assert c.raw_in - before > 64 * 1024, c.raw_in - before
        m = re.fullmatch(rb"<message id='big'><body>([A-Za-z0-9+/=]+)</body></message>", got)
        assert m and len(m.group(1)) == 300 * 1024, len(got)
        check_echo_session(c)
        c.close_stream()


def t_zlib_bomb():
    with zlib_server("bomb") as srv:
        for _ in range(2):
            c = compressed_client(srv)
            # Inflate in bounded steps, the way a careful client would.
            d, raw_total, inflated = c.decomp.zobj, 0, len(c.buf)
            while inflated < 16 * 1024 * 1024:
                raw = c.sock.recv(65536)
                assert raw, "server closed during bomb"
                raw_total += len(raw)
                while raw:
                    out = d.decompress(raw, 1024 * 1024)
                    inflated += len(out)
                    raw = d.unconsumed_tail
            assert inflated / raw_total > 200, (inflated, raw_total)
            c.sock.close()


def t_zlib_refuse():
    with zlib_server("refuse") as srv:
        c = ZClient(srv.port)
        c.open_stream()
        c.request_compression()
        assert c.read_until(b"</failure>") == UNSUPPORTED_METHOD
        check_echo_session(c)
        c.close_stream()


# --- runner ------------------------------------------------------------------

def main():
    runner = Runner()
    echo = EchoServer()
    gw = ServerProcess([GATEWAY, "--listen-port", "0", "--target-host", "127.0.0.1",
                        "--target-port", str(echo.port)])
    try:
        runner.run_all(globals(), "t_gateway_", gw, echo)
    finally:
        try:
            gw.stop()
        except AssertionError as exc:
            runner.failures.append(f"gateway shutdown: {exc}")

    runner.run_all(globals(), "t_zlib_")
    return runner.finish(BUDGET)


if __name__ == "__main__":
    sys.exit(main())
