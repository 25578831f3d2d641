#!/usr/bin/python3
"""Many online contacts at once, for the roster benchmark: an external
component (XEP-0114) on Prosody's component port that owns the contacts'
domain and answers the server's presence probes.

A user whose roster holds <prefix>NNNN@<domain> with subscription "both"
makes Prosody probe every such contact at the user's first presence. The
component answers the probes of contacts 1 .. --online with an available
presence carrying show, status, priority, entity capabilities and an empty
picture announcement; the others stay silent (offline). Everything else the
server sends (the user's own presence broadcasts) is read and dropped.

Prints "READY" once the server accepted the handshake; diagnostics go to
stderr. Runs until SIGTERM or until the server closes the stream.
"""

import argparse
import hashlib
import re
import socket
import sys

from xmlstream import Splitter

ATTR_RE = re.compile(rb"""([^\s=/>]+)\s*=\s*("[^"]*"|'[^']*')""")
SHOWS = ("", "away", "chat", "dnd", "xa")


def note(msg):
    sys.stderr.write(f"[presence_component] {msg}\n")
    sys.stderr.flush()


def attrs(tag):
    return {k.decode(): v[1:-1].decode() for k, v in ATTR_RE.findall(tag)}


def start_tag(raw):
    end = raw.find(b">")
    return raw[: end + 1]


def answer(number, contact, to):
    show = SHOWS[number % len(SHOWS)]
    show_xml = f"<show>{show}</show>" if show else ""
    return (f"<presence from='{contact}/bench' to='{to}'>{show_xml}<status>Status of contact {number}</status>"
            f"<priority>{number % 10}</priority>"
            "<c xmlns='http://jabber.org/protocol/caps' hash='sha-1' node='http://zeph.example/bench' "
            "ver='q07IKJEyjvHSyhy//CH0CxmKi8w='/>"
            "<x xmlns='vcard-temp:x:update'><photo/></x></presence>")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--domain", required=True)
    parser.add_argument("--secret", required=True)
    parser.add_argument("--prefix", default="c")
    parser.add_argument("--online", type=int, default=500)
    args = parser.parse_args()

    sock = socket.create_connection(("127.0.0.1", args.port))
    sock.sendall((f"<stream:stream xmlns='jabber:component:accept' xmlns:stream='http://etherx.jabber.org/streams' "
                  f"to='{args.domain}'>").encode())
    splitter = Splitter()
    contact_re = re.compile(rf"^{re.escape(args.prefix)}(\d+)@{re.escape(args.domain)}$")
    answered = 0
    while True:
        event = splitter.next()
        if event is None:
            data = sock.recv(65536)
            if not data:
                note(f"stream closed after {answered} answers")
                return 0
            splitter.feed(data)
            continue
        kind, raw = event
        if kind == "open":
            stream_id = attrs(raw).get("id", "")
            digest = hashlib.sha1((stream_id + args.secret).encode()).hexdigest()
            sock.sendall(f"<handshake>{digest}</handshake>".encode())
        elif kind == "close":
            note("stream end")
            return 0
        elif raw.startswith(b"<handshake"):
            sys.stdout.write("READY\n")
            sys.stdout.flush()
        elif raw.startswith(b"<stream:error"):
            note(f"stream error: {raw[:300]!r}")
            return 1
        elif raw.startswith(b"<presence"):
            a = attrs(start_tag(raw))
            if a.get("type") != "probe":
                continue
            m = contact_re.match(a.get("to", ""))
            if not m:
                continue
            number = int(m.group(1))
            if 1 <= number <= args.online:
                sock.sendall(answer(number, a["to"], a.get("from", "")).encode())
                answered += 1


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(0)
