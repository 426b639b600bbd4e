#!/usr/bin/env python3
"""A stand-in for the FCC TV Query service, for the refresh tests. HTTPS on 127.0.0.1 only.

    tvq_sim.py --cert C --key K --port-file F --log L [--per-state N] [--last M] [--fail XX] [--edge]

Every jurisdiction answers N good stations (the last one, MP, answers M) mixed with lines the
parser must drop: short lines, bad numbers, analogue and unlicensed services, duplicates.
--fail XX makes jurisdiction XX answer 503. --edge adds to MI a station (WBSF) 80.46719 km
from the 48889 ZIP centroid, 3 cm inside the 50-mile radius. Each request's query is appended to the log.
"""
import argparse
import http.server
import threading
import urllib.parse

import sim_https

A = None
LOG_LOCK = threading.Lock()


def line(state, i, service="DTV", status="LIC", ch=None, lat=None):
    ch = str(14 + (i % 23)) if ch is None else ch
    lat = str(25 + (i % 20)) if lat is None else lat
    return ("|K%s%03d|-|%s|%s|DA|-|-|-|%s|CITY|%s|US|APP|%d.  kW|-|0|-|1|N|%s|%d|%.1f|W|%d|%d|%.1f|SITE"
            % (state, i, service, ch, status, state, 10 + i, lat, i % 60, (i * 7) % 60,
               70 + (i % 50), (i * 3) % 60, (i * 11) % 60))


def reply(state):
    n = A.last if state == "MP" else A.per_state
    lines = []
    for i in range(n):
        lines.append(line(state, i))
        if i == 0:
            lines += [
                line(state, 0),                      # duplicate
                "|KSHORT|-|DTV|20|DA|-|-",           # short line
                line(state, 900, service="LPT"),     # analogue low power
                line(state, 901, status="CP"),       # construction permit only
                line(state, 902, lat="4x"),          # bad latitude
                line(state, 903, ch="37"),           # outside 14..36
                line(state, 904, ch="2O"),           # not a number
            ]
    if A.edge and state == "MI":
        lines.append("|WBSF|-|DTV|23|DA|-|-|-|LIC|BAY CITY|MI|US|APP|43.9  kW|-|0|-|1|N|43|28|27.0|W|83|50|45.0|SITE")
    return ("\n".join(lines) + "\n").encode("utf-8")


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        u = urllib.parse.urlsplit(self.path)
        q = urllib.parse.parse_qs(u.query)
        state = (q.get("state") or [""])[0]
        with LOG_LOCK, open(A.log, "a") as f:
            f.write("%s %s %s %s\n" % (u.path, u.query, self.headers.get("User-Agent"), self.headers.get("Accept")))
        if u.path != "/fcc-bin/tvq" or (q.get("list") or [""])[0] != "4" or not state:
            self.send_error(404)
            return
        if state == A.fail:
            self.send_error(503)
            return
        sim_https.reply(self, 200, "text/plain", reply(state))


def main():
    global A
    ap = argparse.ArgumentParser()
    sim_https.add_args(ap)
    ap.add_argument("--per-state", type=int, default=9)
    ap.add_argument("--last", type=int, default=9)
    ap.add_argument("--fail", default="")
    ap.add_argument("--edge", action="store_true")
    A = ap.parse_args()
    sim_https.serve(Handler, "127.0.0.1", A.cert, A.key, A.port_file)


if __name__ == "__main__":
    main()
