#!/usr/bin/env python3
"""A stand-in for the problem-report service, for the report tests. HTTPS on a loopback
address only.

    report_sim.py --cert C --key K --port-file F --log L [--bind 127.0.0.1] [--status N]
                  [--slow S] [--redirect URL]

Every POST is appended to the log as one JSON line {"path", "headers", "body"} and answered
with status N (200). --slow S waits S seconds before answering; --redirect URL answers 302
with that Location.
"""
import argparse
import http.server
import json
import threading
import time

import sim_https

A = None
LOG_LOCK = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n).decode("utf-8", "replace")
        with LOG_LOCK, open(A.log, "a") as f:
            f.write(json.dumps({"path": self.path, "headers": {k.lower(): v for k, v in self.headers.items()},
                                "body": body}) + "\n")
        if A.slow:
            time.sleep(A.slow)
        if A.redirect:
            self.send_response(302)
            self.send_header("Location", A.redirect)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        sim_https.reply(self, A.status, "application/json", b'{"ok": true}')


def main():
    global A
    ap = argparse.ArgumentParser()
    sim_https.add_args(ap)
    ap.add_argument("--bind", default="127.0.0.1")
    ap.add_argument("--status", type=int, default=200)
    ap.add_argument("--slow", type=float, default=0)
    ap.add_argument("--redirect", default="")
    A = ap.parse_args()
    sim_https.serve(Handler, A.bind, A.cert, A.key, A.port_file)


if __name__ == "__main__":
    main()
