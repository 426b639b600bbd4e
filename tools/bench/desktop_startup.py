#!/usr/bin/env python3
"""Desktop window: time from process start to the dashboard's first cards painted (the
window's "dashboard painted" trace line, two frames after the cards exist), and idle RSS of
the window process and of its page and network processes, next to the console program's.
Runs under Xvfb in a network namespace of its own (loopback only), in demo mode.

  tools/bench/desktop_startup.py [build/release] [runs]
"""
import os
import subprocess
import sys
import tempfile
import time

from bench_server import free_port, rss_kb

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "desktop"))
from desktop_support import children, reexec_in_netns, start_xvfb  # noqa: E402

reexec_in_netns("TESS_DESKTOP_BENCH_NETNS")
build = sys.argv[1] if len(sys.argv) > 1 else "build/release"
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
shell_bin = os.path.join(build, "tessarine-desktop")
console_bin = os.path.join(build, "tessarine")


def painted_at(trace, limit):
    end = time.time() + limit
    while time.time() < end:
        try:
            with open(trace) as f:
                for line in f:
                    if line.rstrip().endswith(" dashboard painted"):
                        return float(line.split()[0])
        except OSError:
            pass
        time.sleep(0.01)
    return None


x, display = start_xvfb()
times = []
rss = {}
try:
    for i in range(runs):
        with tempfile.TemporaryDirectory() as tmp:
            env = dict(os.environ, DISPLAY=display, XDG_CONFIG_HOME=tmp, TESSARINE_DATA_DIR=os.path.join(tmp, "data"),
                       PALISADE_PORT=str(free_port()), TESSARINE_TRACE="1", NO_AT_BRIDGE="1")
            t0 = time.time()
            p = subprocess.Popen([shell_bin, "--demo"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            t = painted_at(os.path.join(tmp, "Varnel Deck", "trace.log"), 20)
            if t is None:
                print("run %d: no 'dashboard painted' within 20 s" % i)
            else:
                times.append(t - t0)
            if i == runs - 1:
                time.sleep(10)  # idle with the dashboard open
                rss["window process"] = rss_kb(p.pid)
                for pid, comm in children(p.pid):
                    rss[comm] = rss_kb(pid)
            p.terminate()
            p.wait(10)
    with tempfile.TemporaryDirectory() as tmp:
        env = dict(os.environ, TESSARINE_DATA_DIR=tmp, PALISADE_PORT=str(free_port()))
        c = subprocess.Popen([console_bin, "--demo"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(10)
        rss["console program (tessarine --demo, no page open)"] = rss_kb(c.pid)
        c.terminate()
        c.wait(10)
finally:
    x.terminate()
    x.wait(5)

times.sort()
if times:
    print("start -> dashboard painted, %d runs: median %.3f s, min %.3f s, max %.3f s"
          % (len(times), times[len(times) // 2], times[0], times[-1]))
for name, kb in rss.items():
    print("idle RSS %-52s %7.1f MB" % (name, kb / 1024))
