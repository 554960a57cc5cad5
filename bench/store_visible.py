#!/usr/bin/python3
"""How long a real QuestDB takes until a writer's rows are visible, for
bench/run's store scenario.

    store_visible.py URL USER PASSWORD TABLE END_FILE BOUND_S

Started before the writer: reads the table's sequencer transaction once,
says so by creating END_FILE.ready (the writer may start then), then touches the server no more until END_FILE holds the writer's end
(nanoseconds since the epoch, CLOCK_REALTIME), so that polling costs the
writer nothing. From then on polls
    SELECT writerTxn, sequencerTxn, suspended FROM wal_tables()
every 2 ms on one connection until the writer has caught up with the
sequencer (the WAL applied), the sequencer having moved past where it was.
Prints
    visible_s=S commits=C
(S from the writer's end to the first reading that showed it applied;
C the transactions the writer committed). Exits 1 when the table is
suspended or BOUND_S passes, waiting for END_FILE or for the WAL.
"""
import base64
import http.client
import json
import os
import sys
import time
import urllib.parse


def main():
    url, user, password, table, end_file, bound = sys.argv[1:7]
    deadline = time.monotonic() + float(bound)
    parts = urllib.parse.urlsplit(url)
    conn = http.client.HTTPConnection(parts.hostname, parts.port or 9000, timeout=10)
    auth = "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()
    query = urllib.parse.quote(
        "SELECT writerTxn, sequencerTxn, suspended FROM wal_tables() "
        f"WHERE name = '{table}'")

    def txns():
        conn.request("GET", f"/exec?query={query}", headers={"Authorization": auth})
        reply = conn.getresponse()
        body = reply.read()
        if reply.status != 200:
            sys.exit(f"store_visible: wal_tables() answered {reply.status}: {body[:200]!r}")
        dataset = json.loads(body)["dataset"]
        return tuple(dataset[0]) if dataset else (0, 0, False)

    before = txns()[1]
    open(end_file + ".ready", "w").close()
    while not os.path.exists(end_file) or os.path.getsize(end_file) == 0:
        if time.monotonic() > deadline:
            sys.exit(f"store_visible: no writer's end in {end_file} within {bound} s")
        time.sleep(0.001)
    with open(end_file) as f:
        end_ns = int(f.read().split()[0])
    while True:
        writer, sequencer, suspended = txns()
        now_ns = time.time_ns()
        if suspended:
            sys.exit(f"store_visible: {table} is suspended (writerTxn {writer}, "
                     f"sequencerTxn {sequencer})")
        if sequencer > before and writer == sequencer:
            break
        if time.monotonic() > deadline:
            sys.exit(f"store_visible: writerTxn {writer} short of sequencerTxn "
                     f"{sequencer} after {bound} s")
        time.sleep(0.002)
    print(f"visible_s={(now_ns - end_ns) / 1e9:.4f} commits={sequencer - before}")


if __name__ == "__main__":
    main()
