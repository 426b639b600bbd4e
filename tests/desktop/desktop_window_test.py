#!/usr/bin/env python3
"""The desktop window under Xvfb, driven by keyboard through xdotool.

  desktop_window_test.py <tessarine-desktop> <artifacts dir>

Runs inside a network namespace of its own (only loopback), so nothing the window or the
service does can reach another host. Prints "N passed, N failed" and exits 1 on a failure.
"""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_support import children, reexec_in_netns, start_xvfb  # noqa: E402



class Failures:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def check(self, ok, what):
        if ok:
            self.passed += 1
            print("ok   " + what, flush=True)
        else:
            self.failed += 1
            print("FAIL " + what, flush=True)
        return ok


def wait_for(fn, limit, step=0.1):
    end = time.monotonic() + limit
    while True:
        v = fn()
        if v:
            return v
        if time.monotonic() > end:
            return v
        time.sleep(step)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Desk:
    def __init__(self, binary, art):
        self.binary = binary
        self.art = art
        self.tmp = tempfile.mkdtemp(prefix="desktop-test-")
        self.data = os.path.join(self.tmp, "data")
        self.cfg = os.path.join(self.tmp, "cfg")
        self.shell_dir = os.path.join(self.cfg, "Varnel Deck")
        os.makedirs(self.data)
        os.makedirs(self.shell_dir)
        self.port = free_port()
        self.xvfb, self.display = start_xvfb()
        # A stand-in ufw first on PATH: active, refusing what no rule allows, port 22 open.
        bin_dir = os.path.join(self.tmp, "bin")
        os.makedirs(bin_dir)
        with open(os.path.join(bin_dir, "ufw"), "w") as f:
            f.write("#!/bin/sh\ncat <<'EOF'\nStatus: active\nDefault: deny (incoming), allow (outgoing), disabled (routed)\n"
                    "\nTo                         Action      From\n--                         ------      ----\n"
                    "22/tcp                     ALLOW IN    Anywhere\nEOF\n")
        os.chmod(os.path.join(bin_dir, "ufw"), 0o755)
        self.env = dict(os.environ, DISPLAY=self.display, XDG_CONFIG_HOME=self.cfg, TESSARINE_DATA_DIR=self.data,
                        PALISADE_PORT=str(self.port), NO_AT_BRIDGE="1",
                        PATH=bin_dir + os.pathsep + os.environ.get("PATH", ""))
        # The trace tells which menu items the sync checked.
        self.env["TESSARINE_TRACE"] = "1"

    def close(self):
        self.xvfb.terminate()
        self.xvfb.wait(5)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def start(self, port=None):
        env = dict(self.env)
        if port:
            env["PALISADE_PORT"] = str(port)
        log = open(os.path.join(self.tmp, "shell-%d.log" % time.monotonic_ns()), "w")
        return subprocess.Popen([self.binary, "--demo"], env=env, stdout=log, stderr=subprocess.STDOUT)

    def xdo(self, *args):
        r = subprocess.run(["xdotool"] + [str(a) for a in args], env=self.env, capture_output=True, text=True, timeout=10)
        return r.stdout.strip()

    def windows(self, pattern):
        ids = self.xdo("search", "--onlyvisible", "--name", pattern).split()
        return [i for i in ids if i]

    def title(self, w):
        return self.xdo("getwindowname", w)

    def geometry(self, w):
        out = self.xdo("getwindowgeometry", w)
        pos = re.search(r"Position: (-?\d+),(-?\d+)", out)
        size = re.search(r"Geometry: (\d+)x(\d+)", out)
        return tuple(int(x) for x in pos.groups() + size.groups()) if pos and size else None

    def keys(self, w, *keys):
        self.xdo("windowfocus", "--sync", w)
        for k in keys:
            self.xdo("key", k)
            time.sleep(0.12)

    def shot(self, name):
        os.makedirs(self.art, exist_ok=True)
        path = os.path.join(self.art, name)
        subprocess.run(["import", "-display", self.display, "-window", "root", path], env=self.env, timeout=20,
                       capture_output=True)
        return os.path.exists(path)

    def get(self, path, port=None):
        with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port or self.port, path), timeout=5) as r:
            return json.loads(r.read())

    def post(self, path):
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.port, path), method="POST", data=b"")
        with urllib.request.urlopen(req, timeout=5) as r:
            return json.loads(r.read())

    def status(self):
        try:
            return self.get("/status")
        except Exception:
            return {}

    def main_window(self, limit=15):
        ws = wait_for(lambda: [w for w in self.windows("Tessarine v[0-9]") if w], limit)
        return ws[0] if ws else None

    def question(self, limit=5):
        ws = wait_for(lambda: self.windows("^Tessarine$"), limit)
        return ws[0] if ws else None


def web_process_of(pid):
    for child, comm in children(pid):
        if comm.startswith("WebKitWebProces"):
            return child
    return None


def answer_404(port, stop):
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", port))
    srv.listen(8)
    srv.settimeout(0.2)
    while not stop.is_set():
        try:
            c, _ = srv.accept()
        except socket.timeout:
            continue
        try:
            c.settimeout(1)
            c.recv(4096)
            c.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        except OSError:
            pass
        c.close()
    srv.close()


def run(t, d):
    gala = os.path.join(d.data, "Gala.tsq")
    open(gala, "w").close()
    with open(os.path.join(d.data, "current_file.json"), "w") as f:
        json.dump({"path": gala, "dirty": False}, f)
    with open(os.path.join(d.shell_dir, "window.json"), "w") as f:
        json.dump({"x": 130, "y": 90, "width": 1000, "height": 700, "maximized": False}, f)
    v = "Tessarine v"

    started = time.monotonic()
    shell = d.start()
    w = d.main_window()
    if not t.check(w is not None, "the window opens"):
        return
    clean_title = lambda: d.title(w).startswith("Gala.tsq \u2013 " + v)
    # The title carries the file name once the page answers menuState(): the page is up.
    t.check(wait_for(clean_title, 15), "title follows the page: " + d.title(w))
    print("start -> page answering: %.2f s" % (time.monotonic() - started))
    t.check(d.geometry(w) == (130, 90, 1000, 700), "the saved frame is restored: %s" % (d.geometry(w),))

    # The menu by keyboard: View > Sort > Name, View > Card size > Large, Settings > Ask to reload.
    # Sort and size belong to this screen (kept in the page), so the page's own menu state tells.
    trace_log = os.path.join(d.shell_dir, "trace.log")
    last_checked = lambda: [l for l in open(trace_log) if " menu_sync: checked " in l][-1:]
    checked = lambda word: bool(last_checked()) and (" " + word + ",") in last_checked()[0]
    d.keys(w, "alt+v", "Right", "Down", "Down", "Down", "Down", "Return")
    t.check(wait_for(lambda: checked("Name"), 5), "View > Sort > Name ran setSort: %s" % last_checked())
    t.check(d.status().get("view", {}).get("sortMode") != "name", "the sort stays this screen's own")
    d.keys(w, "alt+v", "Down", "Right", "Down", "Down", "Return")
    t.check(wait_for(lambda: checked("Large"), 5), "View > Card size > Large ran setSize: %s" % last_checked())
    before = bool(d.status().get("startup_prompt"))
    d.keys(w, "alt+s", "Down", "Return")
    t.check(wait_for(lambda: bool(d.status().get("startup_prompt")) != before, 5),
            "Settings > Ask to reload last show toggled it")
    # The check marks follow the page: one sort, one size, the demo on, the prompt as it is now.
    want = "menu_sync: checked Name, Large, Demo mode" + (", Ask to reload last show" if not before else "")
    t.check(wait_for(lambda: last_checked() and last_checked()[0].rstrip().endswith(want), 5),
            "the menu's check marks follow the page: %s" % last_checked())
    # ufw keeps phones out: the host learns the command, a phone's address learns nothing.
    hint = d.get("/net/firewall/lan")
    t.check(hint.get("tool") == "ufw" and hint.get("command") == "sudo ufw allow %d/tcp" % d.port,
            "the firewall note names the command: %s" % hint)
    t.check(d.get("/net/firewall") == {}, "the Windows firewall check is inert here")
    d.shot("desktop_menu_synced.png")

    # An unsaved change shows in the title; File > Save clears it.
    d.post("/label?key=desktop-test&name=Lead")
    t.check(wait_for(lambda: d.title(w).startswith("*Gala.tsq \u2013 " + v), 5), "title marks the unsaved change")
    d.keys(w, "alt+f", "Down", "Down", "Return")
    t.check(wait_for(lambda: clean_title() and not d.status().get("dirty"), 5), "File > Save saved to Gala.tsq")

    # The page's process dies: logged, reloaded, and the reloaded page is synced again.
    wp = web_process_of(shell.pid)
    if t.check(wp is not None, "the page runs in a web process of the window"):
        os.kill(wp, signal.SIGKILL)
        crash_log = os.path.join(d.shell_dir, "crash.log")
        t.check(wait_for(lambda: os.path.exists(crash_log) and "--- web_process @ " in open(crash_log).read(), 5),
                "crash.log records the web process")
        d.post("/label?key=desktop-test&name=Lead+2")
        t.check(wait_for(lambda: d.title(w).startswith("*Gala.tsq"), 10), "the reloaded page is followed again")

    # Closing with unsaved changes asks; Cancel keeps the window, Save saves and exits.
    d.xdo("windowmove", w, 200, 150)
    d.xdo("windowsize", w, 1100, 750)
    wait_for(lambda: d.geometry(w) == (200, 150, 1100, 750), 3)
    d.keys(w, "alt+f", "Up", "Return")
    q = d.question()
    if t.check(q is not None, "File > Exit with unsaved changes asks to save"):
        t.check(d.shot("desktop_save_question.png"), "screenshot of the question")
        d.keys(q, "alt+c")
        t.check(wait_for(lambda: not d.windows("^Tessarine$"), 3) and shell.poll() is None, "Cancel keeps the window")
        size_before = os.path.getsize(gala)
        d.keys(w, "alt+f", "Up", "Return")
        q = d.question()
        t.check(q is not None, "asked again")
        if q:
            d.keys(q, "alt+s")
    try:
        code = shell.wait(15)
    except subprocess.TimeoutExpired:
        shell.kill()
        code = None
    t.check(code == 0, "Save closes the window and ends the process (%s)" % code)
    with open(gala) as f:
        saved = f.read()
    t.check("desktop-test" in saved and os.path.getsize(gala) != size_before, "the show was saved to Gala.tsq")
    t.check(os.path.exists(os.path.join(d.data, "shows", "Autosave.tsq")), "the forced autosave was written")
    with open(os.path.join(d.shell_dir, "window.json")) as f:
        frame = json.load(f)
    t.check(frame == {"x": 200, "y": 150, "width": 1100, "height": 750, "maximized": False},
            "window.json holds the last frame: %s" % frame)

    # Garbage in window.json: the defaults. A second start opens a window on the first copy.
    with open(os.path.join(d.shell_dir, "window.json"), "w") as f:
        f.write('{"x": 1e999, garbage')
    first = d.start()
    w1 = d.main_window()
    t.check(w1 is not None and wait_for(lambda: d.geometry(w1) and d.geometry(w1)[2:] == (1400, 900), 5),
            "garbage window.json: the default frame %s" % (d.geometry(w1) if w1 else None,))
    second = d.start()
    both = wait_for(lambda: len(d.windows("Tessarine v[0-9]")) == 2 and d.windows("Tessarine v[0-9]"), 25)
    t.check(bool(both), "a second start opens a second window (the second program %s)"
            % ("runs" if second.poll() is None else "ended with %s" % second.poll()))
    w2 = [x for x in (both or []) if x != w1]
    d.post("/label?key=desktop-test&name=Lead+3")
    if w2:
        wait_for(lambda: d.title(w2[0]).startswith("*"), 5)
        d.keys(w2[0], "alt+f", "Up", "Return")
        try:
            c2 = second.wait(10)
        except subprocess.TimeoutExpired:
            c2 = None
        t.check(c2 == 0 and not d.windows("^Tessarine$"), "the second window closes without a question")
        t.check(first.poll() is None and d.status().get("version"), "the first copy goes on serving")
    second.kill() if second.poll() is None else None
    if w1:
        d.keys(w1, "alt+f", "Up", "Return")
        q = d.question()
        if q:
            d.keys(q, "alt+d")
    try:
        t.check(first.wait(15) == 0 and q is not None, "Don't Save closes the first copy")
    except subprocess.TimeoutExpired:
        first.kill()
        t.check(False, "Don't Save closes the first copy")

    # The port held by a program that is not ours: a clear message, not a silent exit.
    other = free_port()
    stop = threading.Event()
    th = threading.Thread(target=answer_404, args=(other, stop), daemon=True)
    th.start()
    time.sleep(0.2)
    blocked = d.start(port=other)
    q = d.question(15)
    if t.check(q is not None and not d.windows("Tessarine v[0-9]"), "a taken port is explained in a dialog"):
        d.shot("desktop_port_taken.png")
        d.keys(q, "Return")
    try:
        t.check(blocked.wait(10) == 1, "and the start ends with code 1")
    except subprocess.TimeoutExpired:
        blocked.kill()
        t.check(False, "and the start ends with code 1")
    stop.set()

    # Stopped by a signal (the session ends): no question, but the safety copy holds the change.
    autosave = os.path.join(d.data, "shows", "Autosave.tsq")
    stopped = d.start()
    w = d.main_window()
    if not t.check(w is not None and wait_for(lambda: "Gala.tsq \u2013 " in d.title(w), 15), "started again"):
        stopped.kill()
        return
    d.post("/label?key=desktop-test&name=Signal+Lead")
    stopped.send_signal(signal.SIGTERM)
    try:
        code = stopped.wait(15)
    except subprocess.TimeoutExpired:
        stopped.kill()
        code = None
    with open(autosave) as f:
        t.check(code == 0 and "Signal Lead" in f.read(), "SIGTERM writes the safety copy and ends (%s)" % code)


def main():
    reexec_in_netns("TESS_DESKTOP_TEST_NETNS")
    binary, art = sys.argv[1], sys.argv[2]
    t = Failures()
    d = Desk(binary, art)
    try:
        run(t, d)
    except Exception as e:  # a step that could not even ask is a failure, not a crash
        t.check(False, "the run went through: %r" % e)
    finally:
        if t.failed:
            # The programs' own output, for whoever reads the failure.
            for name in sorted(os.listdir(d.tmp)):
                if name.startswith("shell-"):
                    with open(os.path.join(d.tmp, name), errors="replace") as f:
                        tail = f.read()[-3000:]
                    print("---- %s\n%s" % (name, tail))
        d.close()
    print("%d passed, %d failed" % (t.passed, t.failed))
    sys.exit(1 if t.failed else 0)


if __name__ == "__main__":
    main()
