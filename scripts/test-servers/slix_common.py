"""What slix_peer.py and slix_login_bench.py share: a slixmpp client that
reaches exactly the given address over certificate-checked STARTTLS, their
common command-line options, and running an asyncio job to its end."""

import argparse
import asyncio
import logging
import ssl
import sys

import slixmpp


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
