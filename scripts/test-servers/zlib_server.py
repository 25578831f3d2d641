#!/usr/bin/python3
"""Scripted XMPP-like server for testing Zeph's stream compression layer.

It offers zlib compression, switches both directions to zlib once the client
asks for it, restarts the stream and then follows the script picked with
--mode. It is not a real server: no authentication, no routing, it only
echoes what the client sends so that the test can compare.

Startup prints "READY <port>" on stdout; everything else goes to stderr.
"""

import base64
import os
import re
import sys
import time
import zlib

from xmlstream import Inflater, PeerClosed, ServerConnection, Splitter, server_arguments, serve_forever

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

STREAM_OPEN_RE = re.compile(rb"<stream:stream\b(?:[^>\"']|\"[^\"]*\"|'[^']*')*>")
COMPRESS_RE = re.compile(rb"<compress[\s/>]")
METHOD_RE = re.compile(rb"<method>\s*([^<\s]*)\s*</method>")

BIG_BODY_BYTES = 300 * 1024
BOMB_CHUNK = 1024 * 1024


def log(msg):
    sys.stderr.write(f"[zlib {time.strftime('%H:%M:%S')}] {msg}\n")
    sys.stderr.flush()


class Connection(ServerConnection):
    def __init__(self, sock, peer, mode, bomb_bytes):
        super().__init__(sock, peer, log)
        self.mode = mode
        self.bomb_bytes = bomb_bytes

    # --- transport -------------------------------------------------------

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
            if kind == "close":
                log(f"{self.peer}: stream closed by client")
                self.send(STREAM_END)
                return
            if kind == "open":
                # Headers belong at the start and after <compressed/>, where
                # read_stream_header takes them; no script has one elsewhere.
                log(f"{self.peer}: stray stream header ignored")
                continue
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
        self.decomp = Inflater()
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

    def done_note(self):
        return f"done (in {self.raw_in}, out {self.raw_out} bytes on the wire)"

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


def main():
    parser = server_arguments("zlib stream compression test server for Zeph", MODES)
    parser.add_argument("--bomb-mib", type=int, default=64, help="inflated size sent in bomb mode")
    args = parser.parse_args()
    bomb_bytes = args.bomb_mib * 1024 * 1024
    serve_forever(args, log, lambda sock, peer: Connection(sock, peer, args.mode, bomb_bytes))


if __name__ == "__main__":
    main()
