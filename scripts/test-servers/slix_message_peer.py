#!/usr/bin/python3
"""A correspondent for Zeph's message and service tests, built on slixmpp and
driven line by line.

Logs in over STARTTLS (the certificate must verify against --cafile), sends
its presence, prints "READY", then reads commands from stdin, one a line:

  message TO TYPE BODY...   a message of that type ("none": no type attribute)
  thread TO TYPE THREAD BODY...
                            the same with a thread
  delayed TO FORM STAMP BODY...
                            a chat message stamped by the slixmpp delay plugin
                            of FORM "legacy" (XEP-0091) or "new" (XEP-0203);
                            STAMP in ISO 8601
  raw XML                   sends XML as it is
  disco JID [NODE]          "DISCO <features,> <category/type/name;...>"
  version JID               "VERSION <name>|<version>|<os>"
  last JID                  "LAST <seconds>"
  confirm JID ID URL METHOD "CONFIRM accepted" or "CONFIRM denied <condition> <code>"
  time JID                  "TIME <reply xml>" (urn:xmpp:time, read as XML)
  iqtime JID                "IQTIME <reply xml>" (jabber:iq:time)
  iq XML                    "IQ <id> result|error <xml>" or "IQ <id> timeout"
  quit                      leaves

Failed queries print "<VERB>-ERROR <condition> <code>" (or "<VERB>-ERROR
timeout"). What arrives is printed: "MESSAGE <from> <type> <body>" for every
message with a body, "EVENT <from> <kind> <id>" for message event notices.
Everything printed stays on one line. Exit codes: 0 fine, 2 "AUTH-FAILED",
3 "CONNECT-FAILED" (also printed).

The peer never answers time queries (no XEP-0202 plugin) so that Zeph's
answers are the only ones there are.
"""

import asyncio
import datetime
import logging
import os
import signal
import sys
import xml.etree.ElementTree as ET

from slixmpp.exceptions import IqError, IqTimeout
from slixmpp.xmlstream.handler import Callback
from slixmpp.xmlstream.matcher import MatchXPath

from slix_common import DirectClient, client_arguments, run_to_end

EXIT_OK, EXIT_AUTH, EXIT_CONNECT = 0, 2, 3
EVENT_NS = "{jabber:x:event}"


def say(line):
    sys.stdout.write(line.replace("\r", "\\r").replace("\n", "\\n") + "\n")
    sys.stdout.flush()


def note(msg):
    sys.stderr.write(f"[slix_message_peer] {msg}\n")
    sys.stderr.flush()


def xml_text(stanza):
    return ET.tostring(stanza.xml, encoding="unicode")


class MessagePeer(DirectClient):
    def __init__(self, args, done):
        super().__init__(args.jid, args.password, args.host, args.port, args.cafile)
        self.args = args
        self.done = done
        self.pending = b""
        for plugin in ("xep_0030", "xep_0012", "xep_0070", "xep_0091", "xep_0092", "xep_0203"):
            self.register_plugin(plugin)
        self.roster.auto_authorize = True
        self.roster.auto_subscribe = False
        self.add_event_handler("session_start", self.on_session_start)
        self.add_event_handler("failed_auth", self.on_failed_auth)
        self.add_event_handler("connection_failed", self.on_connection_failed)
        self.add_event_handler("disconnected", self.on_disconnected)
        self.add_event_handler("message", self.on_message)
        # "message" only comes for messages with a body; notices have none.
        self.register_handler(Callback("message events", MatchXPath("{jabber:client}message/{jabber:x:event}x"),
                                       self.on_event))
        self.loop.call_later(args.login_timeout, self.on_login_timeout)

    def finish(self, code):
        if not self.done.done():
            self.done.set_result(code)

    def on_session_start(self, _event):
        self.send_presence()
        say("READY")
        self.loop.add_reader(sys.stdin.fileno(), self.on_stdin)

    def on_login_timeout(self):
        if not self.sessionstarted and not self.done.done():
            say("CONNECT-FAILED")
            self.finish(EXIT_CONNECT)

    def on_failed_auth(self, _event):
        if not self.done.done():
            say("AUTH-FAILED")
            self.finish(EXIT_AUTH)

    def on_connection_failed(self, exc):
        note(f"connection failed: {exc}")
        say("CONNECT-FAILED")
        self.finish(EXIT_CONNECT)

    def on_disconnected(self, reason):
        if not self.done.done():
            note(f"disconnected: {reason}")
            self.finish(EXIT_CONNECT)

    def on_event(self, msg):
        event = msg.xml.find(EVENT_NS + "x")
        if event is not None and event.find(EVENT_NS + "id") is not None:
            for kind in ("delivered", "displayed", "composing", "offline"):
                if event.find(EVENT_NS + kind) is not None:
                    say(f"EVENT {msg['from'].full} {kind} {event.findtext(EVENT_NS + 'id') or '-'}")

    def on_message(self, msg):
        if msg["body"]:
            say(f"MESSAGE {msg['from'].full} {msg['type']} {msg['body']}")

    # commands -----------------------------------------------------------------

    def on_stdin(self):
        # Raw reads: a buffered reader would keep further lines where the
        # event loop cannot see them.
        data = os.read(sys.stdin.fileno(), 65536)
        if not data:
            self.loop.remove_reader(sys.stdin.fileno())
            self.finish(EXIT_OK)
            return
        self.pending += data
        while b"\n" in self.pending:
            raw, _, self.pending = self.pending.partition(b"\n")
            line = raw.decode("utf-8")
            if not line.strip():
                continue
            verb, _, rest = line.partition(" ")
            try:
                self.run_command(verb, rest)
            except Exception as exc:  # report and go on with the next command
                say(f"ERROR {verb} {exc!r}")

    def run_command(self, verb, rest):
        words = rest.split(" ")
        if verb == "message":
            to, mtype, body = rest.split(" ", 2)
            self.make_message(mto=to, mbody=body, mtype=None if mtype == "none" else mtype).send()
        elif verb == "thread":
            to, mtype, thread, body = rest.split(" ", 3)
            msg = self.make_message(mto=to, mbody=body, mtype=mtype)
            msg["thread"] = thread
            msg.send()
        elif verb == "delayed":
            to, form, stamp, body = rest.split(" ", 3)
            msg = self.make_message(mto=to, mbody=body, mtype="chat")
            if form == "legacy":
                # Its datetime form fails on Python 3.11 (xep_0082.tzutc is
                # gone); the text form is cut to "CCYYMMDDThh:mm:ss".
                msg["legacy_delay"]["stamp"] = stamp
            else:
                msg["delay"]["stamp"] = datetime.datetime.fromisoformat(stamp)
            msg.send()
        elif verb == "raw":
            self.send_raw(rest)
        elif verb in ("disco", "version", "last", "confirm", "time", "iqtime"):
            asyncio.ensure_future(self.query(verb, words))
        elif verb == "iq":
            asyncio.ensure_future(self.send_iq(rest))
        elif verb == "quit":
            self.finish(EXIT_OK)
        else:
            say(f"ERROR unknown command {verb}")

    async def query(self, verb, words):
        tag = verb.upper()
        try:
            if verb == "disco":
                info = await self["xep_0030"].get_info(jid=words[0], node=words[1] if len(words) > 1 else None,
                                                       cached=False, timeout=10)
                query = info["disco_info"]
                features = ",".join(query["features"])
                identities = ";".join(f"{c}/{t}/{n or ''}" for c, t, _lang, n in query["identities"])
                say(f"DISCO {features} {identities}")
            elif verb == "version":
                reply = await self["xep_0092"].get_version(words[0], timeout=10)
                v = reply["software_version"]
                say(f"VERSION {v['name']}|{v['version']}|{v['os']}")
            elif verb == "last":
                reply = await self["xep_0012"].get_last_activity(words[0], timeout=10)
                say(f"LAST {reply['last_activity']['seconds']}")
            elif verb == "confirm":
                jid, cid, url, method = words[:4]
                try:
                    await self["xep_0070"].ask_confirm(jid, cid, url, method)
                    say("CONFIRM accepted")
                except IqError as exc:
                    say(f"CONFIRM denied {exc.condition} {exc.iq['error']['code']}")
                return
            elif verb in ("time", "iqtime"):
                iq = self.make_iq_get(queryxmlns="jabber:iq:time" if verb == "iqtime" else None, ito=words[0])
                if verb == "time":
                    iq.append(ET.Element("{urn:xmpp:time}time"))
                reply = await iq.send(timeout=10)
                say(f"{tag} {xml_text(reply)}")
        except IqError as exc:
            say(f"{tag}-ERROR {exc.condition} {exc.iq['error']['code']}")
        except IqTimeout:
            say(f"{tag}-ERROR timeout")

    async def send_iq(self, text):
        element = ET.fromstring(text)
        iq = self.Iq(xml=element)
        iq_id = iq["id"] or self.new_id()
        iq["id"] = iq_id
        try:
            result = await iq.send(timeout=10)
            say(f"IQ {iq_id} result {xml_text(result)}")
        except IqError as exc:
            say(f"IQ {iq_id} error {xml_text(exc.iq)}")
        except IqTimeout:
            say(f"IQ {iq_id} timeout")


async def run(args):
    loop = asyncio.get_running_loop()
    done = loop.create_future()
    peer = MessagePeer(args, done)

    def on_signal():
        if not done.done():
            done.set_result(EXIT_OK)

    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, on_signal)
    peer.connect_starttls()
    code = await done
    if peer.transport is not None:
        await peer.leave(note)
    return code


def main():
    parser = client_arguments("slixmpp correspondent for Zeph's message and service tests")
    parser.add_argument("--login-timeout", type=float, default=20.0)
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()
    sys.exit(run_to_end(run(args), args.verbose, logging.ERROR, "slix_message_peer"))


if __name__ == "__main__":
    main()
