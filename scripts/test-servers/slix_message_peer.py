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
import xml.etree.ElementTree as ET

from slixmpp.exceptions import IqError, IqTimeout
from slixmpp.xmlstream.handler import Callback
from slixmpp.xmlstream.matcher import MatchXPath

from slix_common import EXIT_OK, Peer, peer_arguments, serve, xml_text

EVENT_NS = "{jabber:x:event}"


class MessagePeer(Peer):
    TAG = "slix_message_peer"

    def __init__(self, args, done):
        super().__init__(args, done)
        for plugin in ("xep_0030", "xep_0012", "xep_0070", "xep_0091", "xep_0092", "xep_0203"):
            self.register_plugin(plugin)
        self.roster.auto_authorize = True
        self.roster.auto_subscribe = False
        self.add_event_handler("message", self.on_message)
        # "message" only comes for messages with a body; notices have none.
        self.register_handler(Callback("message events", MatchXPath("{jabber:client}message/{jabber:x:event}x"),
                                       self.on_event))

    def on_session_start(self, _event):
        self.send_presence()
        self.say("READY")
        self.read_commands()

    def on_event(self, msg):
        event = msg.xml.find(EVENT_NS + "x")
        if event is not None and event.find(EVENT_NS + "id") is not None:
            for kind in ("delivered", "displayed", "composing", "offline"):
                if event.find(EVENT_NS + kind) is not None:
                    self.say(f"EVENT {msg['from'].full} {kind} {event.findtext(EVENT_NS + 'id') or '-'}")

    def on_message(self, msg):
        if msg["body"]:
            self.say(f"MESSAGE {msg['from'].full} {msg['type']} {msg['body']}")

    # commands -----------------------------------------------------------------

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
            self.say(f"ERROR unknown command {verb}")

    async def query(self, verb, words):
        tag = verb.upper()
        try:
            if verb == "disco":
                info = await self["xep_0030"].get_info(jid=words[0], node=words[1] if len(words) > 1 else None,
                                                       cached=False, timeout=10)
                query = info["disco_info"]
                features = ",".join(query["features"])
                identities = ";".join(f"{c}/{t}/{n or ''}" for c, t, _lang, n in query["identities"])
                self.say(f"DISCO {features} {identities}")
            elif verb == "version":
                reply = await self["xep_0092"].get_version(words[0], timeout=10)
                v = reply["software_version"]
                self.say(f"VERSION {v['name']}|{v['version']}|{v['os']}")
            elif verb == "last":
                reply = await self["xep_0012"].get_last_activity(words[0], timeout=10)
                self.say(f"LAST {reply['last_activity']['seconds']}")
            elif verb == "confirm":
                jid, cid, url, method = words[:4]
                try:
                    await self["xep_0070"].ask_confirm(jid, cid, url, method)
                    self.say("CONFIRM accepted")
                except IqError as exc:
                    self.say(f"CONFIRM denied {exc.condition} {exc.iq['error']['code']}")
                return
            elif verb in ("time", "iqtime"):
                iq = self.make_iq_get(queryxmlns="jabber:iq:time" if verb == "iqtime" else None, ito=words[0])
                if verb == "time":
                    iq.append(ET.Element("{urn:xmpp:time}time"))
                reply = await iq.send(timeout=10)
                self.say(f"{tag} {xml_text(reply)}")
        except IqError as exc:
            self.say(f"{tag}-ERROR {exc.condition} {exc.iq['error']['code']}")
        except IqTimeout:
            self.say(f"{tag}-ERROR timeout")


def main():
    parser = peer_arguments("slixmpp correspondent for Zeph's message and service tests")
    args = parser.parse_args()
    serve(MessagePeer, args)


if __name__ == "__main__":
    main()
