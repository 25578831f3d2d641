"""What the scripted XMPP test servers (scripted_xmpp.py, zlib_server.py) and
their self-tests share: cutting a byte stream into XML stream events, zlib
input that may restart, and the TCP listener with its per-connection thread.
"""

import argparse
import re
import signal
import socket
import sys
import threading
import zlib

# A tag ends at the first '>' outside quotes; attribute values may contain '>'.
TAG_RE = re.compile(rb"<(?:[^>\"']|\"[^\"]*\"|'[^']*')*>")
NAME_RE = re.compile(rb"</?\s*([^\s/>]+)")


class PeerClosed(Exception):
    pass


class Splitter:
    """Cuts stream text into the stream header, top-level elements and the
    stream end, whichever way the bytes were chunked.

    Works on bytes and only looks at markup: the markup characters are ASCII,
    so UTF-8 text never confuses it, elements come out byte for byte as sent
    and the offset where one ends is exact (what follows a <compress/> is
    already compressed).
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
        """Unparsed bytes; only meaningful between elements."""
        rest = bytes(self.buf[self.pos:])
        self.buf.clear()
        self.pos = 0
        return rest

    def _compact(self):
        if self.depth == 0 and self.pos:
            del self.buf[:self.pos]
            self.pos = 0

    def next(self):
        """("open", tag) | ("element", bytes) | ("close", None) | None for "need more"."""
        while True:
            lt = self.buf.find(b"<", self.pos)
            if lt < 0:
                # Blanks between elements are keep-alives; text inside an
                # element stays in the buffer but is not scanned again.
                self.pos = len(self.buf)
                self._compact()
                return None
            self.pos = lt
            end = self._tag_end(lt)
            if end is None:
                self._compact()
                return None
            tag = bytes(self.buf[lt:end])
            if tag.startswith((b"<!--", b"<?", b"<![CDATA[", b"<!")):
                self.pos = end
                continue
            m = NAME_RE.match(tag)
            name = m.group(1) if m else b""
            local = name.rsplit(b":", 1)[-1]
            if tag.startswith(b"</"):
                self.pos = end
                if self.depth == 0:
                    self._compact()
                    return ("close", None)
                self.depth -= 1
                if self.depth == 0:
                    element = bytes(self.buf[self.start:end])
                    self._compact()
                    return ("element", element)
                continue
            self.pos = end
            if self.depth == 0 and local == b"stream" and not tag.endswith(b"/>"):
                self._compact()
                return ("open", tag)
            if tag.endswith(b"/>"):
                if self.depth == 0:
                    self._compact()
                    return ("element", tag)
                continue
            if self.depth == 0:
                self.start = lt
            self.depth += 1

    def _tag_end(self, lt):
        for opener, closer in ((b"<!--", b"-->"), (b"<![CDATA[", b"]]>"), (b"<?", b"?>")):
            if self.buf.startswith(opener, lt):
                i = self.buf.find(closer, lt + len(opener))
                return None if i < 0 else i + len(closer)
        m = TAG_RE.match(self.buf, lt)
        return m.end() if m else None


class Inflater:
    """zlib input that goes on with a fresh zlib stream whenever the peer
    finishes one; `finished` counts those."""

    def __init__(self):
        self.zobj = zlib.decompressobj()
        self.finished = 0

    def inflate(self, raw):
        out = bytearray()
        while raw:
            out += self.zobj.decompress(raw)
            if self.zobj.eof:
                self.finished += 1
                raw = self.zobj.unused_data
                self.zobj = zlib.decompressobj()
            else:
                raw = b""
        return bytes(out)


# --- server side --------------------------------------------------------------

class ServerConnection:
    """One client of a scripted server; subclasses write run(). Input is
    inflated from the moment decomp is set to an Inflater."""

    def __init__(self, sock, peer, log):
        self.sock = sock
        self.peer = peer
        self.log = log
        self.comp = None
        self.decomp = None
        self.raw_in = 0
        self.raw_out = 0

    def recv(self):
        """Next piece of (inflated) stream text; raises PeerClosed at EOF."""
        raw = self.sock.recv(65536)
        if not raw:
            raise PeerClosed()
        self.raw_in += len(raw)
        return self.inflate(raw)

    def inflate(self, raw):
        return raw if self.decomp is None else self.decomp.inflate(raw)

    def run(self):
        raise NotImplementedError

    def close(self):
        """Stops whatever would still write once the script has ended."""

    def done_note(self):
        return "done"

    def serve(self):
        try:
            self.run()
        except PeerClosed:
            self.log(f"{self.peer}: client disconnected")
        except (OSError, zlib.error) as exc:
            self.log(f"{self.peer}: {type(exc).__name__}: {exc}")
        finally:
            self.close()
            try:
                # Half-close and drain, so that our last bytes are not lost to
                # a reset caused by unread input.
                self.sock.shutdown(socket.SHUT_WR)
                self.sock.settimeout(1.0)
                while self.sock.recv(65536):
                    pass
            except OSError:
                pass
            self.sock.close()
            self.log(f"{self.peer}: {self.done_note()}")


def server_arguments(description, modes):
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--port", type=int, required=True, help="0 picks a free port")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--mode", choices=modes, required=True)
    return parser


def serve_forever(args, log, connection):
    """Listens on args.host:args.port, prints "READY <port>" on stdout and
    serves connection(sock, peer) for every client until SIGTERM or SIGINT."""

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
            # One thread per connection, so that a test which leaves one
            # dangling (stall-bind, say) does not hold up the next.
            threading.Thread(target=lambda s=sock, p=peer: connection(s, p).serve(), daemon=True).start()
    finally:
        listener.close()
