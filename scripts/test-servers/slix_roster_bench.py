#!/usr/bin/python3
"""slixmpp's side of the roster benchmark, one run per process.

Logs in, then asks for the roster and sends the first presence, as a client
does after login, and counts the contacts' available presences. Prints, on
stdout, "RESULT cpu_ms=<user+system CPU of the whole process from the roster
request to the Nth available presence> rss_kib=<resident size one second
later> items=<roster items received> available=<presences counted>".
Exit status 1 when the presences did not come within --timeout seconds.
"""

import asyncio
import logging
import sys
import time

from slix_common import DirectClient, client_arguments, run_to_end


def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


async def run(args):
    loop = asyncio.get_running_loop()
    client = DirectClient(args.jid, args.password, args.host, args.port, args.cafile)
    done = loop.create_future()
    state = {"count": 0, "cpu0": 0.0, "items": 0}

    def on_available(pres):
        if not pres["from"].domain.endswith(args.contacts_domain):
            return
        state["count"] += 1
        if state["count"] == args.expect and not done.done():
            done.set_result(time.process_time())

    async def on_session_start(_event):
        state["cpu0"] = time.process_time()
        roster = client.get_roster()
        client.send_presence()
        await roster
        state["items"] = len(client.client_roster)

    client.add_event_handler("session_start", on_session_start)
    # slixmpp names an available presence by its show.
    for kind in ("available", "away", "chat", "dnd", "xa"):
        client.add_event_handler("presence_" + kind, on_available)
    client.connect_starttls()
    try:
        cpu1 = await asyncio.wait_for(done, args.timeout)
    except asyncio.TimeoutError:
        sys.stderr.write(f"only {state['count']} available presences\n")
        return 1
    await asyncio.sleep(1.0)
    rss = rss_kib()
    sys.stdout.write(f"RESULT cpu_ms={(cpu1 - state['cpu0']) * 1000:.1f} rss_kib={rss} items={state['items']} "
                     f"available={state['count']}\n")
    sys.stdout.flush()
    await client.leave(lambda msg: sys.stderr.write(msg + "\n"))
    return 0


def main():
    parser = client_arguments("slixmpp roster benchmark run")
    parser.add_argument("--expect", type=int, default=500)
    parser.add_argument("--contacts-domain", default="contacts.localhost")
    parser.add_argument("--timeout", type=float, default=60.0)
    args = parser.parse_args()
    sys.exit(run_to_end(run(args), False, logging.CRITICAL, "slix_roster_bench"))


if __name__ == "__main__":
    main()
