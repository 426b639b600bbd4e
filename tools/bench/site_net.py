#!/usr/bin/env python3
"""A festival site under load: N stations (the real server with a synthetic rig of
devices x channels, TESS_RIG) publish through one mosquitto broker (TLS, a password file)
to a site view (tessarine --site-view). Prints the site view's CPU and memory, the age of a
meter value in it (p50/p99/max, sampled every 100 ms by the publisher's own stamp) and each
station's CPU spent in its "site-link" thread (sampling its state and publishing).
Loopback only, inside a private network namespace: run it as
  unshare -rn tools/bench/site_net.py [build dir] [stations] [devices x channels] [seconds]
e.g. unshare -rn tools/bench/site_net.py build/release 20 32x4 30"""
import json, os, signal, socket, statistics, subprocess, sys, tempfile, time

build = sys.argv[1] if len(sys.argv) > 1 else "build/release"
stations = int(sys.argv[2]) if len(sys.argv) > 2 else 20
rig = sys.argv[3] if len(sys.argv) > 3 else "32x4"
seconds = float(sys.argv[4]) if len(sys.argv) > 4 else 30
rig_bin = os.path.join(build, "tessarine_rig")
view_bin = os.path.join(build, "tessarine")
TICK = os.sysconf("SC_CLK_TCK")
BROKER_PORT = 18883
VIEW_PORT = 18400


def private_network():
    # /sys keeps showing the namespace it was mounted in; ip asks the kernel.
    out = subprocess.run(["ip", "-o", "link"], capture_output=True, text=True).stdout
    return [line.split(":")[1].strip() for line in out.splitlines()] == ["lo"]


def get(port, target, timeout=5):
    req = f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(req.encode())
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    if b"chunked" in head.lower():
        out, rest = b"", body
        while rest:
            size, _, rest = rest.partition(b"\r\n")
            n = int(size, 16)
            if n == 0:
                break
            out, rest = out + rest[:n], rest[n + 2:]
        body = out
    return json.loads(body)


def cpu_ticks(path):
    with open(path) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def link_thread(pid):
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                if f.read().strip() == "site-link":
                    return f"/proc/{pid}/task/{tid}/stat"
        except OSError:
            pass
    return None


def rss_kb(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def make_broker(d):
    ssl = lambda *a: subprocess.run(["openssl", *a], check=True, capture_output=True)
    ssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=bench-ca",
        "-keyout", f"{d}/ca.key", "-out", f"{d}/ca.pem")
    ssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", f"{d}/b.key", "-out", f"{d}/b.csr")
    with open(f"{d}/ext", "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    ssl("x509", "-req", "-in", f"{d}/b.csr", "-CA", f"{d}/ca.pem", "-CAkey", f"{d}/ca.key", "-CAcreateserial",
        "-days", "1", "-extfile", f"{d}/ext", "-out", f"{d}/b.pem")
    open(f"{d}/passwd", "w").close()
    subprocess.run(["mosquitto_passwd", "-b", f"{d}/passwd", "bench", "bench-pw"], check=True)
    with open(f"{d}/mosquitto.conf", "w") as f:
        f.write(f"listener {BROKER_PORT} 127.0.0.1\ncafile {d}/ca.pem\ncertfile {d}/b.pem\nkeyfile {d}/b.key\n"
                f"allow_anonymous false\npassword_file {d}/passwd\npersistence false\nuser root\n")
    return subprocess.Popen(["mosquitto", "-c", f"{d}/mosquitto.conf"], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)


def start(binary, d, name, port, station, args=(), env=None):
    data = f"{d}/{name}"
    os.makedirs(data)
    with open(f"{data}/site.json", "w") as f:
        json.dump({"enabled": True, "broker": f"mqtts://127.0.0.1:{BROKER_PORT}", "site": "bench", "station": station,
                   "username": "bench", "password": "bench-pw", "ca_file": f"{d}/ca.pem"}, f)
    e = dict(os.environ, TESSARINE_DATA_DIR=data, PALISADE_PORT=str(port), XDG_RUNTIME_DIR=data, **(env or {}))
    return subprocess.Popen([binary, *args], env=e, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def main():
    if not private_network():
        sys.exit("run me inside a private network namespace: unshare -rn " + " ".join(sys.argv))
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    devices, chans = (int(x) for x in rig.split("x"))
    procs = []
    with tempfile.TemporaryDirectory() as d:
        try:
            procs.append(make_broker(d))
            time.sleep(0.5)
            view = start(view_bin, d, "view", VIEW_PORT, "", ["--site-view"])
            procs.append(view)
            st = [start(rig_bin, d, f"s{i:02d}", VIEW_PORT + 1 + i, f"S{i:02d}", env={"TESS_RIG": rig})
                  for i in range(stations)]
            procs += st
            deadline = time.monotonic() + 90
            want = devices * chans
            while time.monotonic() < deadline:
                try:
                    strips = get(VIEW_PORT, "/site")["strips"]
                    if len(strips) == stations and all(s["channels"] == want for s in strips):
                        break
                except (OSError, ValueError, KeyError):
                    pass
                time.sleep(0.5)
            else:
                sys.exit("the site view never showed every station's channels")
            time.sleep(3)
            threads = [link_thread(p.pid) for p in st]
            t0 = time.monotonic()
            view0 = cpu_ticks(f"/proc/{view.pid}/stat")
            link0 = [cpu_ticks(t) for t in threads]
            ages = []
            while time.monotonic() - t0 < seconds:
                for s in get(VIEW_PORT, "/site")["strips"]:
                    if s.get("meters_age_s") is not None:
                        ages.append(s["meters_age_s"])
                time.sleep(0.1)
            wall = time.monotonic() - t0
            view_cpu = (cpu_ticks(f"/proc/{view.pid}/stat") - view0) / TICK / wall * 100
            link_cpu = [(cpu_ticks(t) - a) / TICK / wall * 100 for t, a in zip(threads, link0)]
            ages.sort()
            p = lambda q: ages[min(len(ages) - 1, int(q * len(ages)))]
            print(f"site: {stations} stations x {want} channels through one TLS mosquitto, {wall:.0f} s")
            print(f"site view: CPU {view_cpu:.1f} % of a core, RSS {rss_kb(view.pid, 'VmRSS') / 1024:.1f} MiB "
                  f"(peak {rss_kb(view.pid, 'VmHWM') / 1024:.1f} MiB)")
            print(f"meter value age in the view: p50 {p(0.5):.3f} s, p99 {p(0.99):.3f} s, max {ages[-1]:.3f} s "
                  f"({len(ages)} samples)")
            print(f"station publishing (site-link thread): mean {statistics.mean(link_cpu):.2f} %, "
                  f"max {max(link_cpu):.2f} % of a core")
        finally:
            for p in reversed(procs):
                p.send_signal(signal.SIGKILL)
                p.wait()


main()
