"""What the desktop window's test and benchmark share: a network namespace of their own,
a virtual X screen, and the window's child processes."""
import os
import subprocess
import sys


def reexec_in_netns(flag):
    """Runs this script again inside a new network namespace with only loopback up.
    Returns only inside it; exits with the inner run's code (0 with SKIP when none can be made)."""
    if os.environ.get(flag) == "1":
        return
    env = dict(os.environ, **{flag: "1"})
    cmd = ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh", sys.executable] + sys.argv
    try:
        rc = subprocess.call(cmd, env=env)
    except OSError:
        rc = 125
    if rc == 125:
        print("SKIP: no network namespace can be made here")
        sys.exit(0)
    sys.exit(rc)


def start_xvfb():
    """An Xvfb on a free display: (process, ":N")."""
    r, w = os.pipe()
    p = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
                         pass_fds=(w,), stderr=subprocess.DEVNULL)
    os.close(w)
    num = b""
    while not num.endswith(b"\n"):
        c = os.read(r, 1)
        if not c:
            break
        num += c
    os.close(r)
    return p, ":" + num.decode().strip()


def children(pid):
    """(pid, name) of every process whose parent is pid."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
            with open("/proc/%s/comm" % entry) as f:
                comm = f.read().strip()
        except OSError:
            continue
        if int(stat.rsplit(")", 1)[1].split()[1]) == pid:
            out.append((int(entry), comm))
    return out
