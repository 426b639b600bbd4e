#!/usr/bin/env python3
"""Time from process start to the first 200 on / in demo mode, and idle RSS after start.
Loopback only. Usage: tools/bench/startup_time.py [path-to-tessarine] [runs]"""
import os, socket, subprocess, sys, tempfile, time

from bench_server import free_port, rss_kb

binary = sys.argv[1] if len(sys.argv) > 1 else "build/release/tessarine"
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 10


def first_200(port, deadline):
    req = b"GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
                s.sendall(req)
                if s.recv(12).startswith(b"HTTP/1.1 200"):
                    return True
        except OSError:
            time.sleep(0.001)
    return False


times, rss = [], []
for _ in range(runs):
    with tempfile.TemporaryDirectory() as data:
        port = free_port()
        env = dict(os.environ, TESSARINE_DATA_DIR=data, PALISADE_PORT=str(port))
        t0 = time.monotonic()
        p = subprocess.Popen([binary, "--demo"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        ok = first_200(port, t0 + 10)
        times.append((time.monotonic() - t0) * 1000)
        time.sleep(2)  # idle: warm-start done, nothing polling
        rss.append(rss_kb(p.pid) / 1024)
        p.kill()
        p.wait()
        if not ok:
            sys.exit("no 200 within 10 s")

times.sort()
rss.sort()
print(f"start to first 200 on /: median {times[len(times)//2]:.1f} ms, max {times[-1]:.1f} ms over {runs} runs (target < 150 ms)")
print(f"idle RSS after start: median {rss[len(rss)//2]:.1f} MB (target < 30 MB)")
