#!/usr/bin/env python3
"""Console scene following against the rig server (64 x 4 = 256 channels), loopback only.

This script plays an X32 on 127.0.0.1: it answers the follower's subscription and scene
query and pushes "/-show/prepos/current" on every scene change, like the desk does.
Two scenes label all 256 cards differently.

1. Latency: for each desk scene change, the time from the desk's send until a /status poll
   carries the new scene's name for every one of the 256 cards (p50, p99, max).
2. The recall alone through HTTP, for comparison (its disk writes are most of the time).
3. Flood: 100 scene changes per second for 10 s; the server's CPU time over the flood
   (from /proc), and whether the scene it ends on is the desk's last one.

Usage: unshare -n python3 tools/bench/console_follow_http.py build/bench/tessarine_rig
"""
import http.client, json, os, shutil, socket, statistics, struct, subprocess, sys, tempfile, threading, time

PORT = 18177


def call(method, path):
    c = http.client.HTTPConnection("127.0.0.1", PORT, timeout=30)
    c.request(method, path, headers={"Content-Length": "0"})
    r = c.getresponse()
    data = r.read()
    c.close()
    return r.status, data


def osc_str(s):
    b = s.encode() + b"\0"
    return b + b"\0" * ((4 - len(b) % 4) % 4)


def osc(addr, *ints):
    return osc_str(addr) + osc_str("," + "i" * len(ints)) + b"".join(struct.pack(">i", i) for i in ints)


class Desk:
    """The X32 stand-in: remembers who subscribed, answers the scene query."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.scene = 0
        self.client = None
        self.stop = False
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        self.sock.settimeout(0.2)
        while not self.stop:
            try:
                data, peer = self.sock.recvfrom(2048)
            except socket.timeout:
                continue
            self.client = peer
            if data.startswith(b"/-show/prepos/current\0"):
                self.sock.sendto(osc("/-show/prepos/current", self.scene), peer)

    def change(self, idx):
        self.scene = idx
        if self.client:
            self.sock.sendto(osc("/-show/prepos/current", idx), self.client)


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def all_named(prefix, keys):
    labels = json.loads(call("GET", "/status")[1]).get("labels", {})
    return all(str(labels.get(k, "")).startswith(prefix) for k in keys)


def main():
    binary = sys.argv[1]
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    data = tempfile.mkdtemp(prefix="tess_console_follow_")
    env = dict(os.environ, PALISADE_PORT=str(PORT), TESSARINE_DATA_DIR=data, TESS_RIG="64x4")
    srv = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    desk = Desk()
    try:
        for _ in range(200):
            try:
                if call("GET", "/status")[0] == 200:
                    break
            except OSError:
                time.sleep(0.05)
        status = json.loads(call("GET", "/status")[1])
        keys = [f"{ip}:{ch}" for ip, dev in status["devices"].items() for ch in dev.get("channels", {})]
        n = len(keys)
        for scene in (1, 2):
            for i, k in enumerate(keys):
                call("POST", f"/label?key={k}&name=S{scene}_{i}")
            assert json.loads(call("POST", f"/snapshots/save?name=Scene%20{scene}")[1])["ok"] == 1
        # Desk index 0 is scene 1 (offset 1); the follower starts on the desk's scene.
        call("POST", "/remote/allow?on=1")
        call("POST", f"/console/config?osc=1&addr=127.0.0.1:{desk.port}&offset=1")
        while not all_named("S1_", keys) or desk.client is None:
            desk.change(0)
            time.sleep(0.1)

        times = []
        for round_ in range(200):
            idx = (round_ + 1) % 2
            t0 = time.perf_counter()
            desk.change(idx)
            while not all_named(f"S{idx + 1}_", keys):
                pass
            times.append((time.perf_counter() - t0) * 1000)
            time.sleep(0.05)
        times.sort()
        p99 = times[min(len(times) - 1, int(len(times) * 0.99))]
        print(f"cards {n}, desk scene changes {len(times)}: p50 {statistics.median(times):.1f} ms, "
              f"p99 {p99:.1f} ms, max {times[-1]:.1f} ms")
        # For comparison: the recall alone, asked over HTTP with the follower idle.
        recalls = []
        for round_ in range(40):
            t0 = time.perf_counter()
            call("POST", f"/snapshots/load?name=Scene%20{1 + round_ % 2}")
            recalls.append((time.perf_counter() - t0) * 1000)
        print(f"the recall alone (POST /snapshots/load): p50 {statistics.median(recalls):.1f} ms, max {max(recalls):.1f} ms")
        call("POST", f"/snapshots/load?name=Scene%20{(len(times)) % 2 + 1}")

        cpu0, t0 = cpu_seconds(srv.pid), time.perf_counter()
        sent = 0
        while time.perf_counter() - t0 < 10:
            desk.change(sent % 2)
            sent += 1
            time.sleep(max(0, t0 + sent / 100 - time.perf_counter()))
        wall = time.perf_counter() - t0
        cpu = cpu_seconds(srv.pid) - cpu0
        last = (sent - 1) % 2
        deadline = time.time() + 5
        settle = time.perf_counter()
        while time.time() < deadline:
            final = json.loads(call("GET", "/status")[1])["current_scene"]
            if final.get("n") == last + 1 and all_named(f"S{last + 1}_", keys):
                break
            time.sleep(0.02)
        settle = (time.perf_counter() - settle) * 1000
        ok = final.get("n") == last + 1 and all_named(f"S{last + 1}_", keys)
        print(f"flood: {sent} changes in {wall:.1f} s, tessarine CPU {cpu:.2f} s ({100 * cpu / wall:.0f}% of one core), "
              f"final scene {final.get('n')} (desk's last: {last + 1}) {'correct' if ok else 'WRONG'}, settled {settle:.0f} ms after the last send")
    finally:
        desk.stop = True
        srv.kill()
        srv.wait()
        shutil.rmtree(data, ignore_errors=True)


if __name__ == "__main__":
    main()
