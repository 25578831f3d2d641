#!/usr/bin/python3
"""Login latency of slixmpp, the yardstick for Zeph's own login timing.

Each run takes a fresh client through TCP connect, STARTTLS (certificate
checked against --cafile for "localhost"), SASL, resource binding and session
establishment, and stops the clock at slixmpp's session_start: no presence,
no roster, nothing an application would add afterwards. Then it disconnects
and starts over. All runs share one asyncio event loop.

stderr: one "run N: X.XX ms (MECHANISM)" line per run.
stdout: "MEDIAN_MS <float>" at the end. Exit status 1 if any run fails.
"""

import argparse
import asyncio
import logging
import ssl
import statistics
import sys
import time

import slixmpp


def note(msg):
    sys.stderr.write(f"[slix_bench] {msg}\n")
    sys.stderr.flush()


class BenchClient(slixmpp.ClientXMPP):
    def __init__(self, jid, password, address, ssl_context, cafile):
        super().__init__(jid, password)
        self.address_override = address
        self.ssl_context = ssl_context
        self.ca_certs = cafile

    async def get_dns_records(self, domain, port=None):
        # Connect to exactly the given address; resolving "localhost" could
        # pick ::1 and would add a lookup to every measurement.
        host, port = self.address_override
        return [(domain, host, port)]


def make_ssl_context(cafile):
    ctx = ssl.create_default_context()
    ctx.load_verify_locations(cafile=cafile)
    ctx.check_hostname = True
    ctx.verify_mode = ssl.CERT_REQUIRED
    return ctx


async def one_run(args, n):
    loop = asyncio.get_running_loop()
    # A fresh context per run: no TLS session resumption from the previous
    # login, which a first login would not have either.
    client = BenchClient(args.jid, args.password, (args.host, args.port), make_ssl_context(args.cafile),
                         args.cafile)
    online = loop.create_future()

    def on_session_start(_event):
        if not online.done():
            online.set_result(time.perf_counter())

    def on_problem(what):
        def handler(detail):
            if not online.done():
                online.set_exception(RuntimeError(f"{what}: {detail}"))
        return handler

    client.add_event_handler("session_start", on_session_start)
    client.add_event_handler("failed_auth", on_problem("authentication failed"))
    client.add_event_handler("ssl_invalid_chain", on_problem("certificate not accepted"))
    client.add_event_handler("connection_failed", on_problem("connection failed"))
    client.add_event_handler("disconnected", on_problem("disconnected"))

    started = time.perf_counter()
    client.connect((args.host, args.port), force_starttls=True, disable_starttls=False)
    try:
        ended = await asyncio.wait_for(online, args.timeout)
        ms = (ended - started) * 1000.0
        mech = client.plugin["feature_mechanisms"].mech
        note(f"run {n}: {ms:.2f} ms ({mech.name if mech else '?'})")
        return ms
    finally:
        if client.transport is not None:
            try:
                await asyncio.wait_for(client.disconnect(wait=1.0), 2.0)
            except Exception as exc:  # a run that went wrong must not block the next
                note(f"run {n}: disconnect: {exc!r}")
                client.abort()
        else:
            client.cancel_connection_attempt()


async def bench(args):
    results = []
    failures = 0
    for n in range(1, args.runs + 1):
        try:
            results.append(await one_run(args, n))
        except Exception as exc:
            failures += 1
            note(f"run {n} failed: {exc}")
    return results, failures


def main():
    parser = argparse.ArgumentParser(description="slixmpp login latency for comparison with Zeph")
    parser.add_argument("--jid", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--cafile", required=True)
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("--timeout", type=float, default=10.0, help="seconds allowed per login")
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()
    if args.runs < 1:
        parser.error("--runs must be at least 1")

    logging.basicConfig(level=logging.DEBUG if args.verbose else logging.CRITICAL, stream=sys.stderr,
                        format="[slix_bench %(levelname)s] %(name)s: %(message)s")
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    try:
        results, failures = loop.run_until_complete(bench(args))
    finally:
        # Every client leaves a send-queue task behind; end them quietly.
        pending = [t for t in asyncio.all_tasks(loop) if not t.done()]
        for t in pending:
            t.cancel()
        loop.run_until_complete(asyncio.gather(*pending, return_exceptions=True))
        loop.close()

    if not results:
        note("no run succeeded")
        return 1
    sys.stdout.write(f"MEDIAN_MS {statistics.median(results):.3f}\n")
    sys.stdout.flush()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
