#!/usr/bin/env python3
"""Hostile-LAN probe against the demo binary: slow callers, a loopback flood, PIN guessing and
photo uploads; prints one figure per attack.

    unshare -rn sh -c 'ip link set lo up; tools/bench/hostile_lan_probe.py [tessarine] [seconds]'

Loopback only (run it in a namespace of its own): strangers come from 127.0.0.2-10, the
paired phone from 127.0.0.20, another stranger from 127.0.0.21. Every attack is bounded in
connections and time and stops by itself. Defaults: build/release/tessarine, 30 s per form.
"""
import http.client
import json
import os
import selectors
import shutil
import socket
import sys
import time

from bench_server import rss_kb, start_demo

binary = sys.argv[1] if len(sys.argv) > 1 else "build/release/tessarine"
seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 30.0


def fetch(port, method, target, body=None, src="127.0.0.1", host=None, timeout=3.0):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout, source_address=(src, 0))
    try:
        c.request(method, target, body=body, headers={"Host": host or "127.0.0.1:%d" % port})
        r = c.getresponse()
        return r.status, r.read()
    except OSError:
        return 0, b""
    finally:
        c.close()


def storm(port, sources, per_source, prefix, duration, probe):
    """Connections that send `prefix` and then one byte every 5 s, reopened as soon as they
    end, while `probe()` runs every 0.5 s; returns (probe results summed, probes, connections)."""
    sel = selectors.DefaultSelector()
    slots = [[src, None, False] for src in sources for _ in range(per_source)]  # source, socket, prefix sent
    opened = tries = 0
    debug = os.environ.get("PROBE_DEBUG")
    ok = None
    end = time.monotonic() + duration
    last_drip = time.monotonic()
    next_probe = time.monotonic() + 2.0
    while time.monotonic() < end:
        for slot in slots:
            if slot[1] is None:
                try:
                    s = socket.socket()
                    s.bind((slot[0], 0))
                    s.setblocking(False)
                    s.connect_ex(("127.0.0.1", port))
                    sel.register(s, selectors.EVENT_READ, slot)
                    slot[1], slot[2] = s, False
                    opened += 1
                except OSError:
                    slot[1] = None
        for key, _ in sel.select(timeout=0.05):
            try:
                data = key.fileobj.recv(4096)
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                data = b""
            if not data:
                sel.unregister(key.fileobj)
                key.fileobj.close()
                key.data[1] = None
        now = time.monotonic()
        drip = now - last_drip >= 5.0
        for slot in slots:
            if slot[1] is None or (slot[2] and not drip):
                continue
            try:
                slot[1].send(b"a" if slot[2] else prefix)
                slot[2] = True
            except OSError:
                pass
        if drip:
            last_drip = now
        if now >= next_probe:
            tries += 1
            got = probe()
            if debug:
                print("probe", got, flush=True)
            ok = got if ok is None else tuple(x + y for x, y in zip(ok, got))
            next_probe = now + 0.5
    for slot in slots:
        if slot[1] is not None:
            slot[1].close()
    return ok, tries, opened


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    proc, data, port = start_demo(binary, "tess_probe_")
    try:
        with open(os.path.join(data, "remote_token.json")) as f:
            token = json.load(f)["token"]
        lan = ["127.0.0.%d" % a for a in range(2, 11)]
        def phone():
            code = fetch(port, "GET", "/status?k=" + token, src="127.0.0.20")[0]
            if os.environ.get("PROBE_DEBUG"):
                print("phone", code, flush=True)
            return int(code == 200)
        stranger = lambda: int(fetch(port, "GET", "/", src="127.0.0.21")[0] == 200)
        forms = [
            ("slow body, refused POST /toggle", b"POST /toggle HTTP/1.1\r\nHost: 192.168.1.20:1176\r\nContent-Length: 1000000\r\n\r\n"),
            ("slow body, open POST /pair/request", b"POST /pair/request HTTP/1.1\r\nHost: 192.168.1.20:1176\r\nContent-Length: 1000000\r\n\r\n"),
            ("slow head, reconnecting", b"GET /status HTTP/1.1\r\nX: "),
        ]
        for name, prefix in forms:
            ok, tries, opened = storm(port, lan, 24, prefix, seconds, lambda: (phone(), stranger()))
            print("%-38s paired phone %d/%d, other stranger %d/%d served (%d attacker connections)"
                  % (name, ok[0], tries, ok[1], tries, opened))
        host_page = lambda: (int(fetch(port, "GET", "/status", host="localhost:%d" % port)[0] == 200),)
        ok, tries, opened = storm(port, ["127.0.0.1"], 1000, b"GET / HTTP/1.1\r\nX: ", seconds / 2, host_page)
        print("%-38s host page %d/%d served (%d flood connections)" % ("loopback slow-head flood", ok[0], tries, opened))

        # PIN guessing from the host's own page (the only caller the route takes).
        fetch(port, "POST", "/monitor/lock?on=1&pin=4711")
        tried = waited = 0
        end = time.monotonic() + 10
        guess = 0
        while time.monotonic() < end:
            code = fetch(port, "POST", "/monitor/lock?on=0&pin=%04d" % (guess % 10000))[0]
            guess += 1
            tried += code == 403
            waited += code == 429
        print("%-38s %.1f PINs tried per second (%d answered 'wait')" % ("PIN guessing, 10 s", tried / 10.0, waited))
        fetch(port, "POST", "/monitor/lock?on=0&pin=4711")
        time.sleep(61)  # the back-off of the guesses above
        fetch(port, "POST", "/monitor/lock?on=0&pin=4711")

        # Photos from the paired phone: made-up cards and a header bomb.
        mb = b"\xFF\xD8\xFF\xFE" + b"\x00\x10" + b"x" * 14 + b"\x00" * (1000000 - 20)
        codes = {}
        for i in range(1000):
            code = fetch(port, "POST", "/photo?key=10.99.%d.%d:1&k=%s" % (i // 250, i % 250, token), body=mb,
                         src="127.0.0.20")[0]
            codes[code] = codes.get(code, 0) + 1
        used = sum(os.path.getsize(os.path.join(r, f)) for r, _, fs in os.walk(os.path.join(data, "photos")) for f in fs)
        print("%-38s %d bytes on disk, answers %s" % ("1000 x 1 MB to made-up cards", used, codes))

        def seg(marker, payload):
            return bytes([0xFF, marker, (len(payload) + 2) >> 8, (len(payload) + 2) & 0xFF]) + payload
        bomb = (b"\xFF\xD8" + seg(0xFE, b"f" * 6800) + seg(0xC0, bytes([8, 0x4E, 0x20, 0x4E, 0x20, 1, 1, 0x11, 0]))
                + seg(0xDA, bytes([1, 1, 0, 0, 0x3F, 0])) + b"\x12\x34\xFF\xD9")
        code, body = fetch(port, "POST", "/photo?key=10.10.21.10:1&k=" + token, body=bomb, src="127.0.0.20")
        print("%-38s %d %s" % ("20000 x 20000 header, 6.8 KB", code, body.decode(errors="replace")))

        # A desk that sends without end: the server's CPU over 10 s of it, per feed.
        for family, junk in (("yamaha", b"NOTIFY sscurrent_ex junk 1\n" * 2000), ("ah", b"\x7f" * 65536)):
            desk = socket.socket()
            desk.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            desk.bind(("127.0.0.5", 0))
            desk.listen(4)
            desk.settimeout(0.2)
            fetch(port, "POST", "/console/config?osc=1&family=%s&offset=0&addr=127.0.0.5:%d"
                  % (family, desk.getsockname()[1]))
            before = cpu_seconds(proc.pid)
            end = time.monotonic() + 10
            conns = 0
            while time.monotonic() < end:
                try:
                    c, _ = desk.accept()
                except OSError:
                    continue
                conns += 1
                c.settimeout(0.2)
                while time.monotonic() < end:
                    try:
                        c.send(junk)
                    except socket.timeout:
                        continue
                    except OSError:
                        break
                c.close()
            used = cpu_seconds(proc.pid) - before
            print("%-38s %.1f %% of a core over 10 s (%d connections)" % ("endless " + family + " feed", used * 10, conns))
            desk.close()
        fetch(port, "POST", "/console/config?osc=0")
        print("server RSS at the end: %d MB" % (rss_kb(proc.pid) // 1024))
    finally:
        proc.terminate()
        proc.wait(timeout=10)
        shutil.rmtree(data, ignore_errors=True)


if __name__ == "__main__":
    main()
