#!/usr/bin/python3
"""Login latency of slixmpp, the yardstick for Zeph's own login timing.

Each run takes a fresh client through TCP connect, STARTTLS (certificate
checked against --cafile for "localhost"), SASL, resource binding and session
establishment, and stops the clock at slixmpp's session_start: no presence,
no roster, nothing an application would add afterwards. Then it disconnects
and starts over. All runs share one asyncio event loop.

stderr: one "run N: X.XX ms (MECHANISM)" line per run.
stdout: "MEDIAN_MS <float>" at the end. Exit status 1 if any run fails.

With --stdin the runs are driven from outside, so that they can alternate
with another client's: "READY" is printed once, then each line read from
stdin starts one run, answered by "MS <float>" or "FAILED <why>"; the end of
stdin ends the program.

For a fair comparison run it with scripts/test-servers/fair-scram on
PYTHONPATH: slixmpp then derives SCRAM's salted password in C.
"""

import asyncio
import logging
import statistics
import sys
import time

from slix_common import DirectClient, client_arguments, run_to_end


def note(msg):
    sys.stderr.write(f"[slix_bench] {msg}\n")
    sys.stderr.flush()


async def one_run(args, n):
    loop = asyncio.get_running_loop()
    # A fresh client, and with it a fresh TLS context, per run: no TLS
    # session resumption from the previous login, which a first login would
    # not have either.
    client = DirectClient(args.jid, args.password, args.host, args.port, args.cafile)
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
    client.connect_starttls()
    try:
        ended = await asyncio.wait_for(online, args.timeout)
        ms = (ended - started) * 1000.0
        mech = client.plugin["feature_mechanisms"].mech
        note(f"run {n}: {ms:.2f} ms ({mech.name if mech else '?'})")
        return ms
    finally:
        if client.transport is not None:
            # A run that went wrong must not block the next.
            await client.leave(lambda msg: note(f"run {n}: {msg}"))
        else:
            client.cancel_connection_attempt()


async def driven(args):
    loop = asyncio.get_running_loop()
    sys.stdout.write("READY\n")
    sys.stdout.flush()
    n = 0
    failures = 0
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            return [], failures
        n += 1
        try:
            ms = await one_run(args, n)
            sys.stdout.write(f"MS {ms:.3f}\n")
        except Exception as exc:
            failures += 1
            sys.stdout.write(f"FAILED {exc}\n")
        sys.stdout.flush()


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
    parser = client_arguments("slixmpp login latency for comparison with Zeph")
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("--timeout", type=float, default=10.0, help="seconds allowed per login")
    parser.add_argument("--verbose", action="store_true")
    parser.add_argument("--stdin", action="store_true", help="one run per line read from stdin")
    args = parser.parse_args()
    if args.runs < 1:
        parser.error("--runs must be at least 1")

    if args.stdin:
        _, failures = run_to_end(driven(args), args.verbose, logging.CRITICAL, "slix_bench")
        return 1 if failures else 0
    results, failures = run_to_end(bench(args), args.verbose, logging.CRITICAL, "slix_bench")
    if not results:
        note("no run succeeded")
        return 1
    sys.stdout.write(f"MEDIAN_MS {statistics.median(results):.3f}\n")
    sys.stdout.flush()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
