#!/usr/bin/env python3
"""200 LAN photo readers against the demo binary, and the host's /status meanwhile.

    tools/bench/photo_readers.py [path-to-tessarine] [seconds] [readers]

Loopback only: the readers come from 127.0.0.2 and up (24 per address, the per-address cap),
the host polls /status from 127.0.0.1 every 100 ms on a kept-alive connection. Reports the
photo replies per second, the server's RSS before and at its peak, and the /status latency
(median, 95th percentile, worst). Defaults: build/release/tessarine, 10 s, 200 readers.
"""
import http.client
import json
import multiprocessing
import os
import shutil
import sys
import threading
import time

from bench_server import rss_kb, start_demo

binary = sys.argv[1] if len(sys.argv) > 1 else "build/release/tessarine"
seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
readers = int(sys.argv[3]) if len(sys.argv) > 3 else 200


def face():
    # SOI, a 7,000-byte comment, a 512 x 512 frame header, a scan header, EOI.
    def seg(marker, payload):
        return bytes([0xFF, marker, (len(payload) + 2) >> 8, (len(payload) + 2) & 0xFF]) + payload
    return (b"\xFF\xD8" + seg(0xFE, b"f" * 7000) + seg(0xC0, bytes([8, 2, 0, 2, 0, 1, 1, 0x11, 0]))
            + seg(0xDA, bytes([1, 1, 0, 0, 0x3F, 0])) + b"\x12\x34\xFF\xD9")


def reader_group(indexes, port, token, size, stop, counts):
    totals = [0, 0]

    def reader(i):
        src = "127.0.0.%d" % (2 + i // 24)
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30, source_address=(src, 0))
        while not stop.is_set():
            try:
                conn.request("GET", "/photo?key=10.0.0.9:1&k=" + token)
                r = conn.getresponse()
                totals[0 if r.status == 200 and len(r.read()) == size else 1] += 1
            except (OSError, http.client.HTTPException):
                totals[1] += 1
                conn.close()
                time.sleep(0.05)

    threads = [threading.Thread(target=reader, args=(i,)) for i in indexes]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    counts.put(tuple(totals))


def main():
    proc, data, port = start_demo(binary)
    try:
        body = face()
        host = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        host.request("POST", "/label?key=10.0.0.9:1&name=Vox")  # photos go to cards of the show
        host.getresponse().read()
        host.request("POST", "/photo?key=10.0.0.9:1", body=body)
        assert host.getresponse().read() == b'{"ok":1}'
        with open(os.path.join(data, "remote_token.json")) as f:
            token = json.load(f)["token"]
        host.request("GET", "/status")
        host.getresponse().read()
        time.sleep(1)
        before = rss_kb(proc.pid)

        # One process per source address, so the readers' interpreter locks never delay the
        # host's poller (measured here, in a process of its own).
        stop_all = multiprocessing.Event()
        counts = multiprocessing.Queue()
        groups = [list(range(a, min(a + 24, readers))) for a in range(0, readers, 24)]
        procs = [multiprocessing.Process(target=reader_group, args=(g, port, token, len(body), stop_all, counts))
                 for g in groups]
        stop = threading.Event()
        latencies = []
        peak = [before]

        def poller():
            while not stop.is_set():
                t0 = time.monotonic()
                host.request("GET", "/status")
                host.getresponse().read()
                latencies.append((time.monotonic() - t0) * 1000.0)
                peak[0] = max(peak[0], rss_kb(proc.pid))
                time.sleep(0.1)

        for p in procs:
            p.start()
        time.sleep(1)  # every reader connected
        pt = threading.Thread(target=poller)
        pt.start()
        time.sleep(seconds)
        stop.set()
        pt.join()
        stop_all.set()
        served, errors = [0], [0]
        for _ in procs:
            s_, e_ = counts.get()
            served[0] += s_
            errors[0] += e_
        for p in procs:
            p.join()
        lat = sorted(latencies)
        print("readers %d, %.0f s: %d photo replies (%.0f/s), %d errors" % (
            readers, seconds, served[0], served[0] / (seconds + 1), errors[0]))
        print("server RSS: %.1f MB before, %.1f MB peak" % (before / 1024.0, peak[0] / 1024.0))
        if lat:
            print("host /status: %d answers, median %.1f ms, p95 %.1f ms, worst %.1f ms" % (
                len(lat), lat[len(lat) // 2], lat[int(len(lat) * 0.95)], lat[-1]))
    finally:
        proc.kill()
        proc.wait()
        shutil.rmtree(data, ignore_errors=True)


if __name__ == "__main__":
    main()
