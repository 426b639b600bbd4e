#!/usr/bin/env python3
"""Scene recall through HTTP until /status shows it, against the rig server (64 x 4 channels).

Runs the server in a network namespace of its own (loopback only), gives every channel a
label and a 100 KB photo, captures two scenes and then times, for each recall, POST
/snapshots/load until a /status poll carries the recalled scene.

Usage: unshare -n python3 tools/bench/scene_recall_http.py build/bench/tessarine_rig
"""
import http.client, json, os, shutil, statistics, subprocess, sys, tempfile, time

PORT = 18176
FACE = os.path.join(os.path.dirname(__file__), "..", "..", "demo_faces", "10_10_21_10_1.jpg")


def call(method, path, body=None):
    c = http.client.HTTPConnection("127.0.0.1", PORT, timeout=30)
    c.request(method, path, body=body, headers={"Content-Length": str(len(body or b""))})
    r = c.getresponse()
    data = r.read()
    c.close()
    return r.status, data


def main():
    binary = sys.argv[1]
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    data = tempfile.mkdtemp(prefix="tess_recall_http_")
    env = dict(os.environ, PALISADE_PORT=str(PORT), TESSARINE_DATA_DIR=data, TESS_RIG="64x4")
    srv = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(200):
            try:
                if call("GET", "/status")[0] == 200:
                    break
            except OSError:
                time.sleep(0.05)
        status = json.loads(call("GET", "/status")[1])
        keys = [f"{ip}:{ch}" for ip, dev in status["devices"].items() for ch in dev.get("channels", {})]
        photo = open(FACE, "rb").read()
        photo += b"\0" * max(0, 100000 - len(photo))
        for i, k in enumerate(keys):
            call("POST", f"/label?key={k}&name=Act1_{i}")
            call("POST", f"/photo?key={k}", photo)
        assert json.loads(call("POST", "/snapshots/save?name=Act%201")[1])["ok"] == 1
        # Act 2: every label and every picture differs, so each recall replaces all of them.
        other = photo[:-1] + b"\1"
        for i, k in enumerate(keys):
            call("POST", f"/label?key={k}&name=Act2_{i}")
            call("POST", f"/photo?key={k}", other)
        assert json.loads(call("POST", "/snapshots/save?name=Act%202")[1])["ok"] == 1
        times = []
        for round_ in range(30):
            name = "Act 1" if round_ % 2 == 0 else "Act 2"
            t0 = time.perf_counter()
            assert json.loads(call("POST", "/snapshots/load?name=" + name.replace(" ", "%20"))[1])["ok"] == 1
            while json.loads(call("GET", "/status")[1])["current_scene"]["name"] != name:
                pass
            times.append((time.perf_counter() - t0) * 1000)
        print(f"channels {len(keys)}, recalls {len(times)}: median {statistics.median(times):.1f} ms, "
              f"max {max(times):.1f} ms, min {min(times):.1f} ms")
    finally:
        srv.kill()
        srv.wait()
        shutil.rmtree(data, ignore_errors=True)


if __name__ == "__main__":
    main()
