#!/usr/bin/env python3
"""The folder graph of the tree: which folder includes and links which, and whether every
arrow points down a floor.

  tools/include_graph.py            table of arrows, violations last; exit 1 on a violation
  tools/include_graph.py --dot      the same graph for Graphviz

A folder may include and link only folders on a lower floor. Tests (tests/ and the
*_test.cpp files beside the code), tools, fuzz targets and the simulator sit outside the
floors and may use anything.
"""
import re
import subprocess
import sys
from collections import Counter
from pathlib import Path

FLOORS = {
    "core": 0,
    "platform": 1,
    "http": 2,
    "backends": 3, "host": 3,
    "rf": 4, "monitor": 4,
    "show": 5, "spectrum": 5, "audio": 5,
    "console": 6, "site": 6,
    "status": 7,
    "app": 8,
    "desktop": 9,
}
# Beside the floors: they use the product, nothing of the product uses them.
OUTSIDE = {"tests", "tools", "fuzz", "sim", "ui", "docs", "cmake", "tvdata", "demo_faces"}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_0-9]+)/')
LINK = re.compile(r"target_link_libraries\s*\(\s*([A-Za-z0-9_]+)([^)]*)\)", re.S)
TEST_FILE = re.compile(r"(_test\.cpp|_test_support\.h|/test_[a-z_]+\.h)$")
TARGET = re.compile(r"\btess_([a-z]+)\b")


def tracked(root):
    out = subprocess.run(["git", "ls-files", "--cached", "--others", "--exclude-standard"],
                         cwd=root, capture_output=True, text=True, check=True).stdout
    return [p for p in out.splitlines() if (root / p).is_file()]


def folder_of_target(name):
    m = TARGET.fullmatch(name)
    return m.group(1) if m and m.group(1) in FLOORS else None


def arrows(root):
    includes, links = Counter(), Counter()
    for rel in tracked(root):
        top = rel.split("/", 1)[0]
        if top not in FLOORS:
            continue
        path = root / rel
        if TEST_FILE.search(rel):
            continue  # a test binary may use anything, like tests/
        if path.suffix in (".h", ".cpp"):
            for line in path.read_text(errors="replace").splitlines():
                m = INCLUDE.match(line)
                if m and m.group(1) != top and (m.group(1) in FLOORS or m.group(1) in OUTSIDE):
                    includes[(top, m.group(1))] += 1
        elif path.name == "CMakeLists.txt":
            for m in LINK.finditer(path.read_text()):
                src = folder_of_target(m.group(1))
                if src is None:
                    continue  # a test binary or helper target: outside the floors
                for word in m.group(2).split():
                    dst = folder_of_target(word)
                    if dst and dst != src:
                        links[(src, dst)] += 1
    return includes, links


def upward(src, dst):
    return dst in OUTSIDE or FLOORS[dst] >= FLOORS[src]


def main():
    root = Path(__file__).resolve().parent.parent
    includes, links = arrows(root)
    if "--dot" in sys.argv:
        print("digraph folders {\n  rankdir=BT;")
        for (a, b), n in sorted(includes.items()):
            style = ' color=red' if upward(a, b) else ""
            print(f'  "{a}" -> "{b}" [label={n}{style}];')
        print("}")
        return 0
    bad = []
    for kind, table in (("includes", includes), ("links", links)):
        for (a, b), n in sorted(table.items(), key=lambda kv: (FLOORS[kv[0][0]], kv[0])):
            mark = "UP  " if upward(a, b) else "    "
            print(f"{mark}{a} ({FLOORS[a]}) {kind} {b} ({FLOORS.get(b, '-')}): {n}")
            if mark.strip():
                bad.append(f"{a} {kind} {b}")
    if bad:
        print(f"{len(bad)} arrows run up or sideways: " + "; ".join(bad))
        return 1
    print(f"{len(includes)} include and {len(links)} link arrows, all down a floor")
    return 0


if __name__ == "__main__":
    sys.exit(main())
