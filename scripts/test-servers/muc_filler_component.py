#!/usr/bin/python3
"""Fills a multi-user room with occupants for Zeph's group chat benchmark:
an external component (XEP-0114) whose users "botN@DOMAIN" all join ROOM.
The first creates the room and unlocks it with an empty form. Everything
the server sends is read and dropped (each join is broadcast to every
occupant). Prints "READY <n>" once every bot is in, then keeps draining
until stdin closes.

  muc_filler_component.py --port P --domain bots.localhost --secret S
                          --room room@conference.localhost --count 500
"""

import argparse
import hashlib
import os
import re
import selectors
import socket
import sys


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--domain", required=True)
    parser.add_argument("--secret", required=True)
    parser.add_argument("--room", required=True)
    parser.add_argument("--count", type=int, default=500)
    args = parser.parse_args()

    sock = socket.create_connection((args.host, args.port), timeout=30)
    sock.sendall((f"<?xml version='1.0'?><stream:stream xmlns='jabber:component:accept' "
                  f"xmlns:stream='http://etherx.jabber.org/streams' to='{args.domain}'>").encode())
    data = b""
    while b"id=" not in data or b">" not in data[data.find(b"<stream:stream"):]:
        chunk = sock.recv(65536)
        if not chunk:
            sys.exit("closed before the stream header")
        data += chunk
    stream_id = re.search(rb"id=['\"]([^'\"]+)['\"]", data[data.find(b"<stream:stream"):]).group(1)
    digest = hashlib.sha1(stream_id + args.secret.encode()).hexdigest()
    sock.sendall(f"<handshake>{digest}</handshake>".encode())

    own = 0          # self-presences seen (status 110)
    configured = False
    sent = 0
    buffer = b""

    def join(n):
        sock.sendall((f"<presence from='bot{n}@{args.domain}/b' to='{args.room}/bot{n}'>"
                      f"<x xmlns='http://jabber.org/protocol/muc'><history maxstanzas='0'/></x></presence>").encode())

    sel = selectors.DefaultSelector()
    sock.setblocking(False)
    sel.register(sock, selectors.EVENT_READ, "sock")
    sel.register(sys.stdin.fileno(), selectors.EVENT_READ, "stdin")
    ready = False
    handshaken = False
    while True:
        for key, _ in sel.select(timeout=60):
            if key.data == "stdin":
                if not os.read(sys.stdin.fileno(), 4096):
                    return
                continue
            chunk = sock.recv(1 << 20)
            if not chunk:
                sys.exit("the server closed the component stream")
            buffer += chunk
            if not handshaken and b"<handshake" in buffer:
                handshaken = True
                join(0)
                sent = 1
            own += buffer.count(b"code='110'") + buffer.count(b'code="110"')
            if not configured and (b"id='cfg'" in buffer or b'id="cfg"' in buffer):
                configured = True
                for n in range(1, args.count):
                    join(n)
                sent = args.count
            if handshaken and not configured and sent == 1 and own >= 1:
                sock.sendall((f"<iq type='set' id='cfg' from='bot0@{args.domain}/b' to='{args.room}'>"
                              "<query xmlns='http://jabber.org/protocol/muc#owner'>"
                              "<x xmlns='jabber:x:data' type='submit'/></query></iq>").encode())
                sent = 2  # asked once
            # Keep a tail too short to hold a whole marker (counted once)
            # but long enough for half of one.
            buffer = buffer[-9:]
            if not ready and configured and own >= args.count:
                ready = True
                print(f"READY {own}", flush=True)


if __name__ == "__main__":
    main()
