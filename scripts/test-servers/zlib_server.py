#!/usr/bin/python3
"""Scripted XMPP-like server for testing Zeph's stream compression layer.

It offers zlib compression, switches both directions to zlib once the client
asks for it, restarts the stream and then follows the script picked with
--mode. It is not a real server: no authentication, no routing, it only
echoes what the client sends so that the test can compare.

Startup prints "READY <port>" on stdout; everything else goes to stderr.
"""

import argparse
import base64
import os
import re
import signal
import socket
import sys
import threading
import time
import zlib

MODES = ("echo", "restart", "big", "bomb", "refuse")

STREAM_HEADER = (b"<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
                 b"xmlns:stream='http://etherx.jabber.org/streams' id='zlib1' "
                 b"from='localhost' version='1.0'>")
FEATURES_COMPRESS = (b"<stream:features><compression xmlns='http://jabber.org/features/compress'>"
                     b"<method>zlib</method></compression></stream:features>")
FEATURES_EMPTY = b"<stream:features/>"
COMPRESSED = b"<compressed xmlns='http://jabber.org/protocol/compress'/>"
FAILURE_UNSUPPORTED = (b"<failure xmlns='http://jabber.org/protocol/compress'>"
                       b"<unsupported-method/></failure>")
FAILURE_SETUP = (b"<failure xmlns='http://jabber.org/protocol/compress'>"
                 b"<setup-failed/></failure>")
STREAM_END = b"</stream:stream>"

# Attribute values may legally contain '>', so a tag ends at the first '>'
# outside quotes.
TAG_RE = re.compile(rb"<(?:[^>\"']|\"[^\"]*\"|'[^']*')*>")
STREAM_OPEN_RE = re.compile(rb"<stream:stream\b(?:[^>\"']|\"[^\"]*\"|'[^']*')*>")
COMPRESS_RE = re.compile(rb"<compress[\s/>]")
METHOD_RE = re.compile(rb"<method>\s*([^<\s]*)\s*</method>")

BIG_BODY_BYTES = 300 * 1024
BOMB_CHUNK = 1024 * 1024


def log(msg):
    sys.stderr.write(f"[zlib {time.strftime('%H:%M:%S')}] {msg}\n")
    sys.stderr.flush()


class PeerClosed(Exception):
    pass


class Splitter:
    """Cuts a stream's content into its top-level elements.

    Works on bytes: the markup characters are ASCII, so UTF-8 text never
    confuses it and elements are echoed byte for byte. Elements may arrive in
    any number of pieces.
    """

    def __init__(self, data=b""):
        self.buf = bytearray(data)
        self.pos = 0
        self.depth = 0
        self.start = 0

    def feed(self, data):
        self.buf += data

    def idle(self):
        """True when no element is in progress and nothing but blanks waits."""
        return self.depth == 0 and not bytes(self.buf[self.pos:]).strip()

    def take_rest(self):
        rest = bytes(self.buf[self.pos:])
        self.buf.clear()
        self.pos = 0
        return rest

    def _compact(self):
        if self.depth == 0 and self.pos:
            del self.buf[:self.pos]
            self.pos = 0

    def next(self):
        """Returns ("element", bytes), ("end", None) or None when more data is needed."""
        while True:
            lt = self.buf.find(b"<", self.pos)
            if lt < 0:
                # Text between elements (keep-alive blanks) is dropped; text
                # inside one stays in the buffer but is not scanned again.
                self.pos = len(self.buf)
                self._compact()
                return None
            self.pos = lt
            end = self._tag_end(lt)
            if end is None:
                if self.depth == 0:
                    self._compact()
                return None
            tag = self.buf[lt:end]
            if tag.startswith(b"<!--") or tag.startswith(b"<?") or tag.startswith(b"<![CDATA["):
                self.pos = end
                continue
            if tag.startswith(b"</"):
                self.pos = end
                if self.depth == 0:
                    self._compact()
                    return ("end", None)
                self.depth -= 1
                if self.depth == 0:
                    element = bytes(self.buf[self.start:end])
                    self._compact()
                    return ("element", element)
                continue
            if self.depth == 0:
                self.start = lt
            self.pos = end
            if tag.endswith(b"/>"):
                if self.depth == 0:
                    element = bytes(self.buf[lt:end])
                    self._compact()
                    return ("element", element)
                continue
            self.depth += 1

    def _tag_end(self, lt):
        if self.buf.startswith(b"<!--", lt):
            i = self.buf.find(b"-->", lt + 4)
            return None if i < 0 else i + 3
        if self.buf.startswith(b"<![CDATA[", lt):
            i = self.buf.find(b"]]>", lt + 9)
            return None if i < 0 else i + 3
        if self.buf.startswith(b"<?", lt):
            i = self.buf.find(b"?>", lt + 2)
            return None if i < 0 else i + 2
        m = TAG_RE.match(self.buf, lt)
        return m.end() if m else None


class Connection:
    def __init__(self, sock, peer, mode, bomb_bytes):
        self.sock = sock
        self.peer = peer
        self.mode = mode
        self.bomb_bytes = bomb_bytes
        self.comp = None
        self.decomp = None
        self.raw_in = 0
        self.raw_out = 0

    # --- transport -------------------------------------------------------

    def recv(self):
        """Next piece of (inflated) stream text; raises PeerClosed at EOF."""
        raw = self.sock.recv(65536)
        if not raw:
            raise PeerClosed()
        self.raw_in += len(raw)
        return self.inflate(raw)

    def inflate(self, raw):
        if self.decomp is None:
            return raw
        out = bytearray()
        while raw:
            out += self.decomp.decompress(raw)
            if self.decomp.eof:
                # The client finished its zlib stream; whatever follows is a
                # new one.
                raw = self.decomp.unused_data
                self.decomp = zlib.decompressobj()
            else:
                raw = b""
        return bytes(out)

    def send(self, data, finish=False):
        if self.comp is None:
            out = data
        else:
            out = self.comp.compress(data) + self.comp.flush(zlib.Z_FINISH if finish else zlib.Z_SYNC_FLUSH)
        self.raw_out += len(out)
        self.sock.sendall(out)

    # --- script ----------------------------------------------------------

    def read_stream_header(self, pending):
        buf = bytearray(pending)
        while True:
            m = STREAM_OPEN_RE.search(buf)
            if m:
                return bytes(buf[m.end():])
            if STREAM_END in buf:
                raise PeerClosed()
            buf += self.recv()

    def run(self):
        rest = self.read_stream_header(b"")
        log(f"{self.peer}: stream header received")
        self.send(STREAM_HEADER + FEATURES_COMPRESS)
        splitter = Splitter(rest)
        while True:
            event = splitter.next()
            if event is None:
                data = self.recv()
                if data and splitter.idle() and data.isspace():
                    n = len(data)
                    log(f"{self.peer}: keep-alive of {n} blanks")
                    self.send(b"<keepalive-seen n='%d'/>" % n)
                splitter.feed(data)
                continue
            kind, element = event
            if kind == "end":
                log(f"{self.peer}: stream closed by client")
                self.send(STREAM_END)
                return
            if COMPRESS_RE.match(element):
                splitter = self.negotiate(element, splitter)
                if splitter is None:
                    return
                continue
            log(f"{self.peer}: echo element of {len(element)} bytes")
            self.send(element)

    def negotiate(self, element, splitter):
        m = METHOD_RE.search(element)
        method = m.group(1) if m else b""
        if self.comp is not None:
            log(f"{self.peer}: compress requested twice")
            self.send(FAILURE_SETUP)
            return splitter
        if self.mode == "refuse" or method != b"zlib":
            log(f"{self.peer}: refusing compression method {method!r}")
            self.send(FAILURE_UNSUPPORTED)
            return splitter

        self.send(COMPRESSED)
        pending = splitter.take_rest()
        self.comp = zlib.compressobj()
        self.decomp = zlib.decompressobj()
        log(f"{self.peer}: compression on")
        rest = self.read_stream_header(self.inflate(pending))
        log(f"{self.peer}: compressed stream header received")
        self.send(STREAM_HEADER + FEATURES_EMPTY)

        if self.mode == "restart":
            self.send(b"<message id='a'><body>first</body></message>", finish=True)
            self.comp = zlib.compressobj()
            self.send(b"<message id='b'><body>second</body></message>")
            log(f"{self.peer}: sent two messages in two zlib streams")
        elif self.mode == "big":
            text = base64.b64encode(os.urandom(BIG_BODY_BYTES * 3 // 4))
            before = self.raw_out
            self.send(b"<message id='big'><body>" + text + b"</body></message>")
            log(f"{self.peer}: sent big message, {len(text)} bytes of text, "
                f"{self.raw_out - before} compressed")
        elif self.mode == "bomb":
            self.bomb()
            return None
        return Splitter(rest)

    def bomb(self):
        self.send(b"<message><body>")
        chunk = b"A" * BOMB_CHUNK
        sent = 0
        try:
            while sent < self.bomb_bytes:
                self.send(chunk)
                sent += len(chunk)
        except OSError as exc:
            log(f"{self.peer}: client gave up after {sent} inflated / {self.raw_out} compressed bytes ({exc})")
            return
        log(f"{self.peer}: bomb of {sent} bytes sent in {self.raw_out} compressed bytes; "
            f"waiting for the client to go away")
        # The message is deliberately left open; the client has to decide
        # when enough is enough.
        try:
            while self.sock.recv(65536):
                pass
        except OSError:
            pass


def serve(sock, peer, mode, bomb_bytes):
    conn = Connection(sock, peer, mode, bomb_bytes)
    try:
        conn.run()
    except PeerClosed:
        log(f"{peer}: client disconnected")
    except (OSError, zlib.error) as exc:
        log(f"{peer}: {type(exc).__name__}: {exc}")
    finally:
        try:
            # Half-close and drain, so that our last bytes are not lost to a
            # reset caused by unread input.
            sock.shutdown(socket.SHUT_WR)
            sock.settimeout(1.0)
            while sock.recv(65536):
                pass
        except OSError:
            pass
        sock.close()
        log(f"{peer}: done (in {conn.raw_in}, out {conn.raw_out} bytes on the wire)")


def main():
    parser = argparse.ArgumentParser(description="zlib stream compression test server for Zeph")
    parser.add_argument("--port", type=int, required=True, help="0 picks a free port")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--mode", choices=MODES, required=True)
    parser.add_argument("--bomb-mib", type=int, default=64, help="inflated size sent in bomb mode")
    args = parser.parse_args()

    def stop(*_):
        raise SystemExit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((args.host, args.port))
    listener.listen(16)
    port = listener.getsockname()[1]
    log(f"listening on {args.host}:{port}, mode {args.mode}")
    sys.stdout.write(f"READY {port}\n")
    sys.stdout.flush()

    try:
        while True:
            sock, addr = listener.accept()
            sock.settimeout(120)
            peer = f"{addr[0]}:{addr[1]}"
            log(f"{peer}: connected")
            # One thread per connection, so that a test which leaves a
            # connection dangling does not block the next one.
            threading.Thread(target=serve, args=(sock, peer, args.mode, args.bomb_mib * 1024 * 1024),
                             daemon=True).start()
    finally:
        listener.close()


if __name__ == "__main__":
    main()
