#!/usr/bin/python3
"""A hostile peer for the conversation view's tests, built on slixmpp.

Logs in over STARTTLS, prints "READY", then sends to --to every entry of
--corpus (entries separated by a line "===="), each twice as a chat message:
once as the body, once as the body "x" with the entry as the message's HTML
part (<rtf xmlns="body:rtf">). Entries may name "REMOTE", which becomes
--remote. Prints "SENT <count>" and leaves.
"""

import asyncio
import logging
import sys
import xml.etree.ElementTree as ET

from slix_common import DirectClient, client_arguments, run_to_end


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


class Hostile(DirectClient):
    def __init__(self, args, done):
        super().__init__(args.jid, args.password, args.host, args.port, args.cafile)
        self.args = args
        self.done = done
        self.add_event_handler("session_start", self.on_session_start)
        self.add_event_handler("failed_auth", lambda _e: done.done() or done.set_result(2))
        self.add_event_handler("connection_failed", lambda _e: done.done() or done.set_result(3))

    def on_session_start(self, _event):
        self.send_presence()
        say("READY")
        with open(self.args.corpus, encoding="utf-8") as f:
            entries = f.read().replace("REMOTE", self.args.remote).split("\n====\n")
        count = 0
        for entry in entries:
            self.send_message(mto=self.args.to, mbody=entry, mtype="chat")
            msg = self.make_message(mto=self.args.to, mbody="x", mtype="chat")
            rtf = ET.Element("{body:rtf}rtf")
            rtf.text = entry
            msg.xml.append(rtf)
            msg.send()
            count += 2
        say(f"SENT {count}")
        self.loop.call_later(1.0, lambda: self.done.done() or self.done.set_result(0))


async def run(args):
    loop = asyncio.get_running_loop()
    done = loop.create_future()
    peer = Hostile(args, done)
    peer.connect_starttls()
    code = await done
    if peer.transport is not None:
        await peer.leave(lambda m: sys.stderr.write(m + "\n"))
    return code


def main():
    parser = client_arguments("hostile slixmpp sender for Zeph's chat view tests")
    parser.add_argument("--to", required=True)
    parser.add_argument("--corpus", required=True)
    parser.add_argument("--remote", default="http://127.0.0.1:9")
    args = parser.parse_args()
    sys.exit(run_to_end(run(args), False, logging.ERROR, "slix_hostile"))


if __name__ == "__main__":
    main()
