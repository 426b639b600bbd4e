#!/usr/bin/env python3
"""/status latency (p50, p99, max) of demo tessarine while a dependency hangs: the sound
library's initialise never returns ("pa"), every fsync takes 5 s while labels and a new show
are written ("disk"), or both; or every rename onto a settings file takes 0.5 s ("rename", a
journal busy with another program's flush) while labels are written; or every fsync takes 5 s
and every rename 0.5 s while labels, chat lines, view changes and a new show are written
("slowdisk"). Loopback only; run it inside `unshare -rn` with lo up.
Usage: tools/bench/stall_status.py [tessarine] [shim.so] [seconds] [case...]"""
import os, socket, subprocess, sys, tempfile, threading, time

from bench_server import free_port

binary = sys.argv[1] if len(sys.argv) > 1 else "build/release/tessarine"
shim = sys.argv[2] if len(sys.argv) > 2 else "build/release/tests/libtess_stall_shim.so"
seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 15
cases = sys.argv[4:] or ["none", "pa", "disk", "both", "rename", "slowdisk"]


def request(port, method, target, timeout=10):
    req = f"{method} {target} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(req.encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return data
            data += chunk


def wait_ready(port, deadline):
    while time.monotonic() < deadline:
        try:
            if request(port, "GET", "/", 1).startswith(b"HTTP/1.1 200"):
                return True
        except OSError:
            time.sleep(0.02)
    return False


def run(case):
    with tempfile.TemporaryDirectory() as data:
        port = free_port()
        env = dict(os.environ, TESSARINE_DATA_DIR=data, PALISADE_PORT=str(port))
        if case != "none":
            env["LD_PRELOAD"] = os.path.abspath(shim)
        if case in ("pa", "both"):
            env["TESS_SHIM_HANG_PA"] = "1"
        if case in ("disk", "both"):
            env["TESS_SHIM_FSYNC_MS"] = "5000"
        if case in ("rename", "slowdisk"):
            env.update(TESS_SHIM_RENAME_TO=".json", TESS_SHIM_RENAME_MS="500")
        if case == "slowdisk":
            env["TESS_SHIM_FSYNC_MS"] = "5000"
        p = subprocess.Popen([binary, "--demo"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            if not wait_ready(port, time.monotonic() + 20):
                return f"{case}: no answer within 20 s"
            stop = threading.Event()

            def writer():
                i = 0
                if case in ("disk", "both", "slowdisk"):
                    threading.Thread(target=lambda: request(port, "POST", "/show/new", 30), daemon=True).start()
                while not stop.is_set():
                    try:
                        request(port, "POST", f"/label?key=10.0.0.{i % 200}:1&name=n{i}")
                        if case == "slowdisk":
                            request(port, "POST", f"/chat/send?text=c{i}")
                            request(port, "POST", f"/view?size={'sml'[i % 3]}")
                    except OSError:
                        pass
                    i += 1
                    time.sleep(0.05)

            w = threading.Thread(target=writer, daemon=True)
            w.start()
            ms = []
            until = time.monotonic() + seconds
            while time.monotonic() < until:
                t0 = time.monotonic()
                request(port, "GET", "/status")
                ms.append((time.monotonic() - t0) * 1000)
                time.sleep(0.02)
            stop.set()
            ms.sort()
            return (f"{case}: {len(ms)} /status, p50 {ms[len(ms) // 2]:.1f} ms, "
                    f"p99 {ms[min(len(ms) - 1, len(ms) * 99 // 100)]:.1f} ms, max {ms[-1]:.1f} ms, "
                    f"{sum(m >= 50 for m in ms)} at 50 ms or more")
        finally:
            p.kill()
            p.wait()


for c in cases:
    print(run(c), flush=True)
