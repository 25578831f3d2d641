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
import logging
import os
import signal
import sys

from slixmpp.exceptions import IqError, IqTimeout, PresenceError
from slixmpp.xmlstream.handler import Callback
from slixmpp.xmlstream.matcher import MatchXPath

from slix_common import DirectClient, client_arguments, run_to_end

EXIT_OK, EXIT_AUTH, EXIT_CONNECT = 0, 2, 3
MUC_USER = "{http://jabber.org/protocol/muc#user}"


def say(line):
    sys.stdout.write(line.replace("\r", "\\r").replace("\n", "\\n") + "\n")
    sys.stdout.flush()


def note(msg):
    sys.stderr.write(f"[slix_muc_peer] {msg}\n")
    sys.stderr.flush()


class MucPeer(DirectClient):
    def __init__(self, args, done):
        super().__init__(args.jid, args.password, args.host, args.port, args.cafile)
        self.done = done
        self.pending = b""
        for plugin in ("xep_0030", "xep_0004", "xep_0045"):
            self.register_plugin(plugin)
        self.add_event_handler("session_start", self.on_session_start)
        self.add_event_handler("failed_auth", self.on_failed_auth)
        self.add_event_handler("connection_failed", self.on_connection_failed)
        self.add_event_handler("disconnected", self.on_disconnected)
        self.register_handler(Callback("all messages", MatchXPath("{jabber:client}message"), self.on_message))
        self.register_handler(Callback("room presence", MatchXPath("{jabber:client}presence"), self.on_presence))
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

    def on_message(self, msg):
        x = msg.xml.find(MUC_USER + "x")
        if x is not None:
            for verb in ("invite", "decline"):
                item = x.find(MUC_USER + verb)
                if item is not None:
                    reason = item.findtext(MUC_USER + "reason") or ""
                    say(f"{verb.upper()} {msg['from'].full} {item.get('from', '-')} {reason}")
                    return
        body = msg["body"]
        if not body:
            return
        if msg["type"] == "groupchat":
            say(f"GROUPCHAT {msg['from'].full} {body}")
        else:
            say(f"MESSAGE {msg['from'].full} {msg['type']} {body}")

    def on_presence(self, pres):
        x = pres.xml.find(MUC_USER + "x")
        if x is None:
            return
        codes = ",".join(s.get("code", "") for s in x.findall(MUC_USER + "status")) or "-"
        item = x.find(MUC_USER + "item")
        role = item.get("role", "-") if item is not None else "-"
        ptype = pres["type"] if pres["type"] in ("unavailable", "error") else "available"
        show = pres.xml.findtext("{jabber:client}show") or "-"
        say(f"PRESENCE {pres['from'].full} {ptype} {codes} {role} {show}")

    # commands -----------------------------------------------------------------

    def on_stdin(self):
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
            say(f"ERROR unknown command {verb}")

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
                    say(f"JOINED {room} {nick}")
                else:
                    await self.configure(room, words[2:])
                    say(f"CREATED {room}")
            elif verb == "configure":
                await self.configure(words[0], words[1:])
                say(f"CONFIGURED {words[0]}")
            elif verb == "form":
                form = await muc.get_room_config(words[0], timeout=10)
                values = ",".join(f"{k}={v}" for k, v in form.get_values().items())
                say(f"FORM {words[0]} {values}")
            elif verb == "role":
                await muc.set_role(words[0], words[1], words[2], timeout=10)
                say(f"ROLE {words[0]} {words[1]} {words[2]}")
            elif verb == "affiliation":
                await muc.set_affiliation(words[0], words[2], jid=words[1], timeout=10)
                say(f"AFFILIATION {words[0]} {words[1]} {words[2]}")
        except PresenceError as exc:
            say(f"JOIN-ERROR {words[0]} {exc.condition}")
        except IqError as exc:
            say(f"{tag}-ERROR {words[0]} {exc.condition}")
        except (IqTimeout, asyncio.TimeoutError):
            say(f"{tag}-ERROR {words[0]} timeout")


async def run(args):
    loop = asyncio.get_running_loop()
    done = loop.create_future()
    peer = MucPeer(args, done)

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
    parser = client_arguments("slixmpp room occupant for Zeph's group chat tests")
    parser.add_argument("--login-timeout", type=float, default=20.0)
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()
    sys.exit(run_to_end(run(args), args.verbose, logging.ERROR, "slix_muc_peer"))


if __name__ == "__main__":
    main()
