#!/usr/bin/env python3
"""Builds the shipped TV lookup files (tvdata/) from the public reference tables.

    tools/build_tvdata.py [--src DIR] [--out DIR] [--date YYYY-MM-DD]

DIR defaults: --src shared/data beside the checkout, --out tvdata/ of the checkout.
The gzip streams carry no name and a zero time stamp, so a rebuild from the same tables
gives the same bytes (only meta.json's build_date follows the day of the build).
"""
import argparse
import csv
import datetime
import gzip
import io
import json
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def dms(packed):
    """DDMMSS / DDDMMSS packed integer -> decimal degrees, sign kept."""
    v = int(packed)
    sign = -1.0 if v < 0 else 1.0
    v = abs(v)
    deg, mins, secs = v // 10000, (v // 100) % 100, v % 100
    # The source rounds seconds up to 60 now and then; that is still a valid point.
    if mins >= 60 or secs > 60:
        raise ValueError("bad DMS value %r" % packed)
    return sign * (deg + mins / 60.0 + secs / 3600.0)


def coord(deg):
    """Shortest text that reads back as the same double: a station on the radius edge must
    not move outside it (6 decimals moved one by 4 cm and dropped its channel)."""
    return repr(float(deg))


def service_of(call):
    suffix = call.rsplit("-", 1)[1].upper() if "-" in call else ""
    if suffix in ("CD", "CA"):
        return "DCA"
    if suffix in ("LD", "LP"):
        return "LPD"
    return "DTV"


def gz_bytes(text):
    buf = io.BytesIO()
    with gzip.GzipFile(filename="", mode="wb", fileobj=buf, mtime=0, compresslevel=9) as f:
        f.write(text.encode("utf-8"))
    return buf.getvalue()


def csv_text(header, rows):
    out = io.StringIO()
    w = csv.writer(out, lineterminator="\n")
    w.writerow(header)
    w.writerows(rows)
    return out.getvalue()


def stations(path):
    rows, skipped = [], 0
    with open(path, newline="", encoding="utf-8") as f:
        for rec in csv.DictReader(f):
            try:
                call = rec["Call"].strip()
                ch = int(rec["Ch"])
                lat = dms(rec["Lat"])
                # The source counts longitude west-positive; the files use east-positive.
                lon = -dms(rec["Lon"])
                erp = float(rec["ERP"]) if rec["ERP"].strip() else 0.0
            except (KeyError, ValueError):
                skipped += 1
                continue
            rows.append([call, service_of(call), ch, coord(lat), coord(lon), "%g" % erp])
    return rows, skipped


def zips(path):
    rows, skipped = [], 0
    with open(path, newline="", encoding="utf-8") as f:
        for rec in csv.DictReader(f):
            try:
                z = rec["zip"].strip()
                if not z.isdigit() or len(z) > 5:
                    raise ValueError(z)
                rows.append([z.zfill(5), coord(float(rec["lat"])), coord(float(rec["lon"]))])
            except (KeyError, ValueError):
                skipped += 1
    return rows, skipped


def write_atomic(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def default_src():
    # The reference tables sit in shared/data beside the checkout (or beside its parent,
    # for a worktree kept one level deeper).
    d = os.path.dirname(ROOT)
    for _ in range(3):
        cand = os.path.join(d, "shared", "data")
        if os.path.isdir(cand):
            return cand
        d = os.path.dirname(d)
    return os.path.join(os.path.dirname(ROOT), "shared", "data")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--src", default=default_src())
    ap.add_argument("--out", default=os.path.join(ROOT, "tvdata"))
    ap.add_argument("--date", default=datetime.date.today().isoformat())
    a = ap.parse_args()

    st, st_skip = stations(os.path.join(a.src, "fcc_post_auction_parameters.csv"))
    zp, zp_skip = zips(os.path.join(a.src, "us_zip_centroids.csv"))
    if len(st) < 500 or len(zp) < 1000:
        sys.exit("refusing to write: only %d stations and %d ZIP codes read" % (len(st), len(zp)))

    os.makedirs(a.out, exist_ok=True)
    write_atomic(os.path.join(a.out, "tv_stations.csv.gz"),
                 gz_bytes(csv_text(["callsign", "service", "rf_chan", "lat", "lon", "erp_kw"], st)))
    write_atomic(os.path.join(a.out, "zip_centroids.csv.gz"), gz_bytes(csv_text(["zip", "lat", "lon"], zp)))
    meta = {
        "build_date": a.date,
        "source": "FCC post-auction TV technical parameters (full-power and Class A); "
                  "Census 2021 Gazetteer ZCTA centroids",
        "rows": len(st),
        "zip_rows": len(zp),
    }
    write_atomic(os.path.join(a.out, "meta.json"),
                 (json.dumps(meta, ensure_ascii=True, separators=(", ", ": ")) + "\n").encode("ascii"))
    print("tvdata: %d stations (%d skipped), %d ZIP codes (%d skipped) -> %s"
          % (len(st), st_skip, len(zp), zp_skip, a.out))


if __name__ == "__main__":
    main()
