#!/usr/bin/env python3
"""Reads the timeline CSV written by history_test back with Python's csv module and checks
every cell against the database it came from, read with Python's sqlite3."""
import csv
import os
import sqlite3
import subprocess
import sys
import tempfile
import time

FORMULA = ("=", "+", "-", "@", "\t", "\r")


def text_cell(v):
    return "'" + v if v.startswith(FORMULA) else v


def main():
    test_bin = sys.argv[1]
    with tempfile.TemporaryDirectory() as out:
        env = dict(os.environ, TESS_CSV_OUT=out)
        subprocess.run([test_bin, "--gtest_filter=*CsvRoundTripFiles"], env=env, check=True,
                       stdout=subprocess.DEVNULL)
        raw = open(os.path.join(out, "timeline.csv"), "rb").read()
        assert not raw.startswith(b"\xef\xbb\xbf"), "byte-order mark"
        body = raw.decode("utf-8")
        with open(os.path.join(out, "timeline.csv"), newline="", encoding="utf-8") as f:
            rows = list(csv.reader(f))
        db = sqlite3.connect(os.path.join(out, "history.db"))
        stored = db.execute("SELECT ts, key, name, rf, qual, af, batt, online, flags FROM samples "
                            "ORDER BY ts").fetchall()
        assert rows[0] == ["time", "ts", "key", "name", "rf_pct", "quality", "audio_pct", "battery",
                           "online", "flags"], rows[0]
        assert len(rows) - 1 == len(stored), (len(rows), len(stored))
        for cells, rec in zip(rows[1:], stored):
            assert cells[0] == time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(int(rec[0]))), cells
            for cell, value in zip(cells[1:], rec):
                if value is None:
                    assert cell == "", (cell, rec)
                elif isinstance(value, str):
                    assert cell == text_cell(value), (cell, value)
                else:
                    assert float(cell) == value, (cell, value)
                    assert cell == repr(value).removesuffix(".0"), (cell, value)
        # Every record ends with CRLF, including those whose cells hold line breaks.
        assert body.endswith("\r\n") and body.count("\r\n") >= len(rows)
        with open(os.path.join(out, "events.csv"), newline="", encoding="utf-8") as f:
            events = list(csv.reader(f))
        assert events[0] == ["time", "card", "event", "duration_s"], events[0]
        for row in events[1:]:
            assert len(row) == 4 and not row[1].startswith(("=", "+", "-", "@")), row
            assert row[3] == "" or (row[3].isdigit() and row[2].endswith((" cleared", "Back online"))), row
    print("csv round trip ok:", len(rows) - 1, "rows")


if __name__ == "__main__":
    main()
