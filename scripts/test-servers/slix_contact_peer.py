#!/usr/bin/python3
"""A contact for Zeph's roster, presence, subscription and picture tests,
built on slixmpp and driven line by line.

Logs in over STARTTLS (the certificate must verify against --cafile), prints
"READY" once the session runs, then reads commands from stdin, one a line:

  subscribe JID | subscribed JID | unsubscribe JID | unsubscribed JID
                        sends that presence type to JID
  presence [SHOW] [STATUS...]
                        an available presence (no picture element)
  raw XML               sends XML as it is (forged pushes, odd presences)
  iq XML                sends the iq and prints "IQ <id> <type> <xml>" when
                        its answer comes
  roster                prints "ROSTER <jid> <subscription> <ask> <groups,>"
                        per item of its server roster, then "ROSTER-END"
  vcard JID             prints "VCARD <FIELD> <value>" per field slixmpp
                        reads from JID's vCard, then "VCARD-END"
                        (or "VCARD-ERROR <condition>")
  avatar-data BASE64    answers "jabber:iq:avatar" queries with that data
  quit                  leaves

What arrives is printed: "PRESENCE <from> <type> <show> <status>" for every
presence (type "available" when it has none), "AVATAR-QUERY <from>" for each
avatar query, "MESSAGE <from> <body>". Everything printed stays on one line.

--authorize says how subscription requests are answered: "yes" accepts
(slixmpp's default), "no" refuses, "ask" leaves them alone.
Exit codes: 0 fine, 2 "AUTH-FAILED", 3 "CONNECT-FAILED" (also printed).
"""

import asyncio

from slixmpp.exceptions import IqError, IqTimeout
from slixmpp.xmlstream import ET as SET
from slixmpp.xmlstream.handler import Callback
from slixmpp.xmlstream.matcher import StanzaPath

from slix_common import EXIT_OK, Peer, peer_arguments, serve


class ContactPeer(Peer):
    TAG = "slix_contact_peer"

    def __init__(self, args, done):
        super().__init__(args, done)
        self.avatar_data = None
        self.register_plugin("xep_0030")
        self.register_plugin("xep_0054")
        # Answers subscription requests as told.
        self.roster.auto_authorize = {"yes": True, "no": False, "ask": None}[args.authorize]
        self.roster.auto_subscribe = False

        self.add_event_handler("message", self.on_message)
        self.register_handler(Callback("presence", StanzaPath("presence"), self.on_presence))
        self.register_handler(Callback("avatar query", StanzaPath("iq@type=get"), self.on_iq_get))

    async def on_session_start(self, _event):
        # Servers pass subscription answers only to resources that asked for
        # the roster.
        try:
            await self.get_roster(timeout=10)
        except (IqError, IqTimeout) as exc:
            self.note(f"no roster: {exc!r}")
        if self.args.initial_presence:
            self.send_presence()
        self.say("READY")
        self.read_commands()

    def on_presence(self, pres):
        ptype = pres["type"] or "available"
        self.say(f"PRESENCE {pres['from'].full} {ptype} {pres['show'] or '-'} {pres['status'] or ''}".rstrip())

    def on_message(self, msg):
        if msg["body"]:
            self.say(f"MESSAGE {msg['from'].full} {msg['body']}")

    def on_iq_get(self, iq):
        query = iq.xml.find("{jabber:iq:avatar}query")
        if query is None:
            return
        self.say(f"AVATAR-QUERY {iq['from'].full}")
        reply = iq.reply()
        answer = SET.Element("{jabber:iq:avatar}query")
        if self.avatar_data is not None:
            data = SET.SubElement(answer, "{jabber:iq:avatar}data")
            data.set("mimetype", "image/png")
            data.text = self.avatar_data
        reply.append(answer)
        reply.send()

    # commands -----------------------------------------------------------------

    def run_command(self, verb, rest):
        if verb in ("subscribe", "subscribed", "unsubscribe", "unsubscribed"):
            self.send_presence(pto=rest.strip(), ptype=verb)
        elif verb == "presence":
            show, _, status = rest.partition(" ")
            self.send_presence(pshow=show or None, pstatus=status or None)
        elif verb == "raw":
            self.send_raw(rest)
        elif verb == "iq":
            asyncio.ensure_future(self.send_iq(rest))
        elif verb == "roster":
            asyncio.ensure_future(self.print_roster())
        elif verb == "vcard":
            asyncio.ensure_future(self.print_vcard(rest.strip()))
        elif verb == "avatar-data":
            self.avatar_data = rest.strip()
            self.say("OK avatar-data")
        elif verb == "quit":
            self.finish(EXIT_OK)
        else:
            self.say(f"ERROR unknown command {verb}")

    async def print_roster(self):
        iq = self.make_iq_get(queryxmlns="jabber:iq:roster")
        result = await iq.send(timeout=10)
        for item in result.xml.iter("{jabber:iq:roster}item"):
            groups = ",".join(g.text or "" for g in item.findall("{jabber:iq:roster}group"))
            self.say(f"ROSTER {item.get('jid')} {item.get('subscription', 'none')} {item.get('ask') or '-'} {groups or '-'}")
        self.say("ROSTER-END")

    async def print_vcard(self, jid):
        try:
            result = await self["xep_0054"].get_vcard(jid, cached=False, timeout=10)
        except IqError as exc:
            self.say(f"VCARD-ERROR {exc.condition}")
            return
        except IqTimeout:
            self.say("VCARD-ERROR timeout")
            return
        card = result["vcard_temp"]
        fields = [
            ("GIVEN", card["N"]["GIVEN"]), ("FAMILY", card["N"]["FAMILY"]), ("NICKNAME", ",".join(card["NICKNAME"] or [])),
            ("URL", card["URL"]), ("BDAY", str(card["BDAY"]) if card["BDAY"] else ""), ("ROLE", card["ROLE"]),
            ("TITLE", card["TITLE"]), ("ORGNAME", card["ORG"]["ORGNAME"]), ("ORGUNIT", card["ORG"]["ORGUNIT"]),
        ]
        fields += [("EMAIL", e["USERID"]) for e in card["emails"] if e["USERID"]]
        for adr in card["addresses"]:
            where = "WORK" if adr["WORK"] else "HOME"
            for part in ("STREET", "EXTADD", "LOCALITY", "REGION", "PCODE", "CTRY"):
                if adr[part]:
                    fields.append((f"ADR-{where}-{part}", adr[part]))
        for tel in card["telephone_numbers"]:
            where = "WORK" if tel["WORK"] else "HOME"
            kind = "VOICE" if tel["VOICE"] else ("FAX" if tel["FAX"] else "OTHER")
            fields.append((f"TEL-{where}-{kind}", tel["NUMBER"]))
        photo = card["PHOTO"]
        if photo["BINVAL"]:
            fields.append(("PHOTO-TYPE", photo["TYPE"]))
            fields.append(("PHOTO-BYTES", str(len(photo["BINVAL"]))))
        for name, value in fields:
            if value:
                self.say(f"VCARD {name} {value}")
        self.say("VCARD-END")


def main():
    parser = peer_arguments("slixmpp contact for Zeph's contact tests")
    parser.add_argument("--authorize", choices=("yes", "no", "ask"), default="ask")
    parser.add_argument("--no-initial-presence", dest="initial_presence", action="store_false")
    args = parser.parse_args()
    serve(ContactPeer, args)


if __name__ == "__main__":
    main()
