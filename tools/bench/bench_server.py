"""Shared by the benchmark scripts: a free loopback port, a process's resident memory, and the
demo binary started on a fresh data folder."""
import http.client
import os
import socket
import subprocess
import sys
import tempfile
import time


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def start_demo(binary, prefix="tess-bench-"):
    """The demo binary on a free port with a fresh data folder, once "/" answers:
    (process, data folder, port)."""
    data = tempfile.mkdtemp(prefix=prefix)
    port = free_port()
    env = dict(os.environ, TESSARINE_DATA_DIR=data, PALISADE_PORT=str(port))
    proc = subprocess.Popen([binary, "--demo"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 20
    while True:
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
            c.request("GET", "/")
            if c.getresponse().status == 200:
                return proc, data, port
        except OSError:
            if time.monotonic() > deadline:
                proc.kill()
                sys.exit("server did not start")
            time.sleep(0.05)
