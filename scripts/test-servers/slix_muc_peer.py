#!/usr/bin/python3
"""An occupant of multi-user rooms for Zeph's group chat tests, built on
slixmpp (xep_0045, xep_0004) and driven line by line.

Logs in over STARTTLS (the certificate must verify against --cafile), sends
its presence, prints "READY", then reads commands from stdin, one a line:

  join ROOM NICK [PASSWORD]   "JOINED ROOM NICK" or "JOIN-ERROR ROOM <condition>"
  create ROOM NICK [FIELD=VALUE...]
                              joins, then submits the room form with these
                              fields changed (muc#roomconfig_ may be left
                              out; "1"/"0" for booleans): "CREATED ROOM"
  configure ROOM FIELD=VALUE...
                              the same on a joined room: "CONFIGURED ROOM"
  form ROOM                   "FORM ROOM <field=value,...>"
  say ROOM BODY...            a groupchat message
  subject ROOM TEXT...        changes the subject
  pm ROOM/NICK BODY...        a private message (type chat, empty muc#user x)
  role ROOM NICK ROLE         "ROLE ROOM NICK ROLE" or "ROLE-ERROR ..."
  affiliation ROOM JID AFF    "AFFILIATION ROOM JID AFF" or "AFFILIATION-ERROR ..."
  invite ROOM JID REASON...   a mediated invitation
  decline ROOM JID REASON...  declines an invitation from JID to ROOM
  nick ROOM NICK              changes the nick in the room
  leave ROOM NICK
  raw XML                     sends XML as it is
  quit                        leaves

What arrives is printed, one line each:
  "GROUPCHAT <from> <body>" for groupchat messages with a body,
  "MESSAGE <from> <type> <body>" for other messages with a body,
  "INVITE <from> <inviter> <reason>" and "DECLINE <from> <decliner> <reason>",
  "PRESENCE <from> <type|available> <codes,> <role> <show>" for presences
  from rooms.
Exit codes: 0 fine, 2 "AUTH-FAILED", 3 "CONNECT-FAILED" (also printed).
"""

import asyncio

from slixmpp.exceptions import IqError, IqTimeout, PresenceError
from slixmpp.xmlstream.handler import Callback
from slixmpp.xmlstream.matcher import MatchXPath

from slix_common import EXIT_OK, Peer, peer_arguments, serve

MUC_USER = "{http://jabber.org/protocol/muc#user}"


class MucPeer(Peer):
    TAG = "slix_muc_peer"

    def __init__(self, args, done):
        super().__init__(args, done)
        for plugin in ("xep_0030", "xep_0004", "xep_0045"):
            self.register_plugin(plugin)
        self.register_handler(Callback("all messages", MatchXPath("{jabber:client}message"), self.on_message))
        self.register_handler(Callback("room presence", MatchXPath("{jabber:client}presence"), self.on_presence))

    def on_session_start(self, _event):
        self.send_presence()
        self.say("READY")
        self.read_commands()

    def on_message(self, msg):
        x = msg.xml.find(MUC_USER + "x")
        if x is not None:
            for verb in ("invite", "decline"):
                item = x.find(MUC_USER + verb)
                if item is not None:
                    reason = item.findtext(MUC_USER + "reason") or ""
                    self.say(f"{verb.upper()} {msg['from'].full} {item.get('from', '-')} {reason}")
                    return
        body = msg["body"]
        if not body:
            return
        if msg["type"] == "groupchat":
            self.say(f"GROUPCHAT {msg['from'].full} {body}")
        else:
            self.say(f"MESSAGE {msg['from'].full} {msg['type']} {body}")

    def on_presence(self, pres):
        x = pres.xml.find(MUC_USER + "x")
        if x is None:
            return
        codes = ",".join(s.get("code", "") for s in x.findall(MUC_USER + "status")) or "-"
        item = x.find(MUC_USER + "item")
        role = item.get("role", "-") if item is not None else "-"
        ptype = pres["type"] if pres["type"] in ("unavailable", "error") else "available"
        show = pres.xml.findtext("{jabber:client}show") or "-"
        self.say(f"PRESENCE {pres['from'].full} {ptype} {codes} {role} {show}")

    # commands -----------------------------------------------------------------

    def run_command(self, verb, rest):
        muc = self["xep_0045"]
        words = rest.split(" ")
        if verb in ("join", "create", "configure", "form", "role", "affiliation"):
            asyncio.ensure_future(self.task(verb, words))
        elif verb == "say":
            room, body = rest.split(" ", 1)
            self.make_message(mto=room, mbody=body, mtype="groupchat").send()
        elif verb == "subject":
            room, text = rest.split(" ", 1)
            muc.set_subject(room, text)
        elif verb == "pm":
            to, body = rest.split(" ", 1)
            msg = self.make_message(mto=to, mbody=body, mtype="chat")
            msg.enable("muc")
            msg.send()
        elif verb == "invite":
            room, jid, reason = (rest.split(" ", 2) + [""])[:3]
            muc.invite(room, jid, reason)
        elif verb == "decline":
            room, jid, reason = (rest.split(" ", 2) + [""])[:3]
            muc.decline(room, jid, reason)
        elif verb == "nick":
            self.make_presence(pto=f"{words[0]}/{words[1]}").send()
        elif verb == "leave":
            muc.leave_muc(words[0], words[1])
        elif verb == "raw":
            self.send_raw(rest)
        elif verb == "quit":
            self.finish(EXIT_OK)
        else:
            self.say(f"ERROR unknown command {verb}")

    async def configure(self, room, settings):
        form = await self["xep_0045"].get_room_config(room, timeout=10)
        fields = form.get_fields()
        for setting in settings:
            name, _, value = setting.partition("=")
            if name not in fields and "muc#roomconfig_" + name in fields:
                name = "muc#roomconfig_" + name
            form.set_values({name: value})
        # Only the values go back.
        for field in form.get_fields().values():
            for key in ("label", "desc", "required", "options"):
                if key in field.keys():
                    del field[key]
        await self["xep_0045"].set_room_config(room, form, timeout=10)

    async def task(self, verb, words):
        tag = verb.upper()
        muc = self["xep_0045"]
        try:
            if verb in ("join", "create"):
                room, nick = words[0], words[1]
                password = words[2] if verb == "join" and len(words) > 2 else None
                await muc.join_muc_wait(room, nick, maxstanzas=0, password=password, timeout=15)
                if verb == "join":
                    self.say(f"JOINED {room} {nick}")
                else:
                    await self.configure(room, words[2:])
                    self.say(f"CREATED {room}")
            elif verb == "configure":
                await self.configure(words[0], words[1:])
                self.say(f"CONFIGURED {words[0]}")
            elif verb == "form":
                form = await muc.get_room_config(words[0], timeout=10)
                values = ",".join(f"{k}={v}" for k, v in form.get_values().items())
                self.say(f"FORM {words[0]} {values}")
            elif verb == "role":
                await muc.set_role(words[0], words[1], words[2], timeout=10)
                self.say(f"ROLE {words[0]} {words[1]} {words[2]}")
            elif verb == "affiliation":
                await muc.set_affiliation(words[0], words[2], jid=words[1], timeout=10)
                self.say(f"AFFILIATION {words[0]} {words[1]} {words[2]}")
        except PresenceError as exc:
            self.say(f"JOIN-ERROR {words[0]} {exc.condition}")
        except IqError as exc:
            self.say(f"{tag}-ERROR {words[0]} {exc.condition}")
        except (IqTimeout, asyncio.TimeoutError):
            self.say(f"{tag}-ERROR {words[0]} timeout")


def main():
    parser = peer_arguments("slixmpp room occupant for Zeph's group chat tests")
    args = parser.parse_args()
    serve(MucPeer, args)


if __name__ == "__main__":
    main()
