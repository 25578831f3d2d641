#!/usr/bin/python3
"""Second user for Zeph's integration tests, built on slixmpp.

Logs in over STARTTLS (the certificate must verify against --cafile for the
name "localhost"), sends available presence and prints "READY" on stdout.
With --avatar PNG it first publishes a vCard holding that picture, and its
presences announce the picture's hash (XEP-0153).
Then, depending on --mode:

  echo  answers every chat/normal message with "echo: <body>" to the sender
        and prints "GOT <from> <body>" for each; runs until SIGTERM/SIGINT.
  send  sends --body to --to as a chat message, waits up to --wait seconds
        for one message back, prints "GOT <from> <body>" and exits 0
        (1 on timeout).

Newlines in printed bodies appear as "\\n" so that every GOT stays one line.
Exit codes: 0 fine, 1 nothing came back (send), 2 "AUTH-FAILED",
3 "TLS-FAILED" or "CONNECT-FAILED" (also printed on stdout; the latter also
when not online within --login-timeout seconds).
Diagnostics go to stderr.
"""

import asyncio
import sys

from slix_common import EXIT_OK, EXIT_TIMEOUT, Peer, peer_arguments, serve


class EchoPeer(Peer):
    TAG = "slix_peer"

    def __init__(self, args, done):
        super().__init__(args, done)
        # Lets the client under test ping and probe us like a real contact.
        self.register_plugin("xep_0030")
        self.register_plugin("xep_0199")
        if args.avatar:
            self.register_plugin("xep_0054")
            self.register_plugin("xep_0153")

        self.add_event_handler("ssl_invalid_chain", self.on_invalid_chain)
        self.add_event_handler("message", self.on_message)

    def say(self, line):
        # Bodies have their line feeds escaped where they are printed.
        sys.stdout.write(line + "\n")
        sys.stdout.flush()

    def on_session_start(self, _event):
        if self.args.avatar:
            asyncio.ensure_future(self.publish_avatar())
            return
        self.go_online()

    async def publish_avatar(self):
        with open(self.args.avatar, "rb") as f:
            picture = f.read()
        try:
            vcard = self["xep_0054"].make_vcard()
            vcard["NICKNAME"] = self.boundjid.user
            await self["xep_0054"].publish_vcard(vcard=vcard)
            # Publishes the picture into that vCard and puts its hash into presence.
            await self["xep_0153"].set_avatar(avatar=picture, mtype="image/png")
        except Exception as exc:  # still useful without a picture
            self.note(f"could not publish the picture: {exc!r}")
        self.go_online()

    def go_online(self):
        self.send_presence(pstatus=self.args.status)
        self.note(f"online as {self.boundjid.full}")
        self.say("READY")
        if self.args.mode == "send":
            self.send_message(mto=self.args.to, mbody=self.args.body, mtype="chat")
            self.note(f"sent to {self.args.to}")
            self.loop.call_later(self.args.wait, self.on_wait_over)

    def on_wait_over(self):
        if not self.done.done():
            self.note(f"nothing came back within {self.args.wait}s")
            self.finish(EXIT_TIMEOUT)

    def on_invalid_chain(self, exc):
        self.give_up("TLS-FAILED", f"certificate not accepted: {exc}")

    def on_message(self, msg):
        if msg["type"] not in ("chat", "normal") or not msg["body"]:
            return
        body = msg["body"]
        self.say(f"GOT {msg['from'].full} {body.replace(chr(10), chr(92) + 'n')}")
        if self.args.mode == "echo":
            self.send_message(mto=msg["from"], mbody="echo: " + body, mtype=msg["type"])
        elif not self.done.done():
            self.finish(EXIT_OK)


def main():
    parser = peer_arguments("slixmpp test peer for Zeph")
    parser.add_argument("--mode", choices=("echo", "send"), default="echo")
    parser.add_argument("--to")
    parser.add_argument("--body")
    parser.add_argument("--wait", type=float, default=10.0, help="send: seconds to wait for the answer")
    parser.add_argument("--status", help="the status text of its presence")
    parser.add_argument("--avatar", help="a PNG picture to publish in the vCard and announce in presence")
    args = parser.parse_args()
    if args.mode == "send" and (not args.to or args.body is None):
        parser.error("--mode send needs --to and --body")

    serve(EchoPeer, args)


if __name__ == "__main__":
    main()
