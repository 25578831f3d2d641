"""What the slixmpp scripts share: a client that reaches exactly the given
address over certificate-checked STARTTLS, their common command-line options,
running an asyncio job to its end, and for the test peers the login and
failure handling, their exit codes and their stdin commands."""

import argparse
import asyncio
import logging
import os
import signal
import ssl
import sys
import xml.etree.ElementTree as ET

import slixmpp
from slixmpp.exceptions import IqError, IqTimeout

EXIT_OK, EXIT_TIMEOUT, EXIT_AUTH, EXIT_CONNECT = 0, 1, 2, 3


class DirectClient(slixmpp.ClientXMPP):
    """Connects to host:port whatever the JID's domain resolves to, trusting
    only the certificates in cafile and only for the domain's name."""

    def __init__(self, jid, password, host, port, cafile):
        super().__init__(jid, password)
        self.address_override = (host, port)
        ctx = ssl.create_default_context()
        ctx.load_verify_locations(cafile=cafile)
        ctx.check_hostname = True
        ctx.verify_mode = ssl.CERT_REQUIRED
        self.ssl_context = ctx
        # Without this slixmpp would also trust the system store.
        self.ca_certs = cafile

    async def get_dns_records(self, domain, port=None):
        # The JID's domain is "localhost", which could resolve to ::1 first
        # and would add a lookup to every login.
        host, port = self.address_override
        return [(domain, host, port)]

    def connect_starttls(self):
        self.connect(self.address_override, force_starttls=True, disable_starttls=False)

    async def leave(self, note):
        """Disconnects, giving up after two seconds; problems go to note()."""
        try:
            await asyncio.wait_for(self.disconnect(wait=1.0), 2.0)
        except Exception as exc:  # leaving anyway
            note(f"disconnect: {exc!r}")
            self.abort()


def client_arguments(description):
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--jid", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--cafile", required=True)
    return parser


def run_to_end(job, verbose, quiet_level, tag):
    """Runs the coroutine job on a loop of its own and returns its result;
    logging goes to stderr, all of it with verbose, else from quiet_level on."""
    logging.basicConfig(level=logging.DEBUG if verbose else quiet_level, stream=sys.stderr,
                        format=f"[{tag} %(levelname)s] %(name)s: %(message)s")
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    try:
        return loop.run_until_complete(job)
    finally:
        # slixmpp leaves helper tasks (send queues) waiting; end them quietly.
        pending = [t for t in asyncio.all_tasks(loop) if not t.done()]
        for t in pending:
            t.cancel()
        loop.run_until_complete(asyncio.gather(*pending, return_exceptions=True))
        loop.close()


class Peer(DirectClient):
    """A test peer logging in: on the way it prints "AUTH-FAILED" (exit 2) or
    "CONNECT-FAILED" (exit 3, also when not online within --login-timeout
    seconds). Subclasses define on_session_start, which prints "READY", and
    when driven line by line call read_commands() and define
    run_command(verb, rest). TAG names the peer in diagnostics."""

    TAG = "slix_peer"

    def __init__(self, args, done):
        super().__init__(args.jid, args.password, args.host, args.port, args.cafile)
        self.args = args
        self.done = done
        self.pending = b""
        self.add_event_handler("session_start", self.on_session_start)
        self.add_event_handler("failed_auth", self.on_failed_auth)
        self.add_event_handler("connection_failed", self.on_connection_failed)
        self.add_event_handler("disconnected", self.on_disconnected)
        self.loop.call_later(args.login_timeout, self.on_login_timeout)

    def say(self, line):
        """One line of the stdout protocol; line breaks inside it are
        escaped so that it stays one line."""
        sys.stdout.write(line.replace("\r", "\\r").replace("\n", "\\n") + "\n")
        sys.stdout.flush()

    def note(self, msg):
        sys.stderr.write(f"[{self.TAG}] {msg}\n")
        sys.stderr.flush()

    def finish(self, code):
        if not self.done.done():
            self.done.set_result(code)

    def on_login_timeout(self):
        if not self.sessionstarted and not self.done.done():
            self.give_up("CONNECT-FAILED", f"not online after {self.args.login_timeout}s")

    def on_failed_auth(self, _event):
        # slixmpp goes on with the next mechanism; one refusal is enough.
        if not self.done.done():
            self.say("AUTH-FAILED")
            self.finish(EXIT_AUTH)

    def give_up(self, line, why):
        """Not online after all: says why on stderr and line on stdout."""
        self.note(why)
        self.say(line)
        self.finish(EXIT_CONNECT)

    def on_connection_failed(self, exc):
        self.give_up("CONNECT-FAILED", f"connection failed: {exc}")

    def on_disconnected(self, reason):
        if not self.done.done():
            self.note(f"disconnected: {reason}")
            self.finish(EXIT_CONNECT)

    # commands -----------------------------------------------------------------

    def read_commands(self):
        """Runs every line that comes on stdin as "VERB REST" through
        run_command; the end of stdin ends the peer."""
        self.loop.add_reader(sys.stdin.fileno(), self.on_stdin)

    def on_stdin(self):
        # Raw reads: a buffered reader would keep further lines where the
        # event loop cannot see them.
        data = os.read(sys.stdin.fileno(), 65536)
        if data:
            self.pending += data
        else:
            self.loop.remove_reader(sys.stdin.fileno())
            # A last line without its line feed still counts.
            if self.pending:
                self.pending += b"\n"
        while b"\n" in self.pending:
            raw, _, self.pending = self.pending.partition(b"\n")
            line = raw.decode("utf-8")
            if not line.strip():
                continue
            verb, _, rest = line.partition(" ")
            try:
                self.run_command(verb, rest)
            except Exception as exc:  # report and go on with the next command
                self.say(f"ERROR {verb} {exc!r}")
        if not data:
            self.finish(EXIT_OK)

    def run_command(self, verb, rest):
        self.say(f"ERROR unknown command {verb}")

    async def send_iq(self, text):
        """Sends the iq in text and prints "IQ <id> result|error <xml>" when
        its answer comes, or "IQ <id> timeout"."""
        iq = self.Iq(xml=ET.fromstring(text))
        iq_id = iq["id"] or self.new_id()
        iq["id"] = iq_id
        try:
            answer = await iq.send(timeout=10)
        except IqError as exc:
            answer = exc.iq
        except IqTimeout:
            self.say(f"IQ {iq_id} timeout")
            return
        self.say(f"IQ {iq_id} {answer['type']} {xml_text(answer)}")


def xml_text(stanza):
    return ET.tostring(stanza.xml, encoding="unicode")


def peer_arguments(description):
    parser = client_arguments(description)
    parser.add_argument("--login-timeout", type=float, default=20.0,
                        help="seconds allowed for connecting and logging in")
    parser.add_argument("--verbose", action="store_true")
    return parser


async def run_peer(peer_class, args):
    """Runs a peer until it finishes or SIGTERM/SIGINT comes (exit 0), then
    leaves; returns the exit code."""
    loop = asyncio.get_running_loop()
    done = loop.create_future()
    peer = peer_class(args, done)

    def on_signal():
        peer.note("signal, leaving")
        peer.finish(EXIT_OK)

    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, on_signal)
    peer.connect_starttls()
    code = await done
    if peer.transport is not None:
        await peer.leave(peer.note)
    return code


def serve(peer_class, args):
    """The whole life of a peer process; exits with the peer's code."""
    sys.exit(run_to_end(run_peer(peer_class, args), args.verbose, logging.ERROR, peer_class.TAG))
