#!/usr/bin/python3
"""slixmpp's side of Zeph's room join benchmark: logs in, then joins ROOM
RUNS times with join_muc_wait (no history) and leaves again, measuring the
process CPU time of each join. Prints "MEDIAN_CPU_MS <ms>" and
"MEDIAN_WALL_MS <ms>"."""

import asyncio
import logging
import statistics
import time

from slix_common import DirectClient, client_arguments, run_to_end


async def run(args):
    loop = asyncio.get_running_loop()
    started = loop.create_future()
    client = DirectClient(args.jid, args.password, args.host, args.port, args.cafile)
    client.register_plugin("xep_0045")
    client.add_event_handler("session_start", lambda _e: started.done() or started.set_result(True))
    client.connect_starttls()
    await asyncio.wait_for(started, 30)
    client.send_presence()
    cpu, wall = [], []
    for n in range(args.runs):
        nick = f"slix{n}"
        c0, w0 = time.process_time(), time.perf_counter()
        await client["xep_0045"].join_muc_wait(args.room, nick, maxstanzas=0, timeout=60)
        cpu.append((time.process_time() - c0) * 1000)
        wall.append((time.perf_counter() - w0) * 1000)
        client["xep_0045"].leave_muc(args.room, nick)
        await asyncio.sleep(0.5)
    print(f"MEDIAN_CPU_MS {statistics.median(cpu):.2f}", flush=True)
    print(f"MEDIAN_WALL_MS {statistics.median(wall):.2f}", flush=True)
    await client.leave(lambda m: None)
    return 0


def main():
    parser = client_arguments("slixmpp room join benchmark")
    parser.add_argument("--room", required=True)
    parser.add_argument("--runs", type=int, default=10)
    args = parser.parse_args()
    return run_to_end(run(args), False, logging.ERROR, "slix_muc_join_bench")


if __name__ == "__main__":
    raise SystemExit(main())
