#!/usr/bin/env python3
"""Holds docs/architecture.md to what the code knows: every named thread of the program is in
the Threads table (named by name_thread or a run's spawn; every name there is in the code), and the boot loader list between
the "boot-loaders" markers is app/modules.cpp's BOOT_LOADERS. The route listing has its own
check (docs/routes.txt, AccessTables.RouteListingMatchesTheProgram).

  tools/arch_check.py           check; exit 1 with what drifted
  tools/arch_check.py --write   rewrite the generated block of architecture.md
"""
import re
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
DOC = ROOT / "docs" / "architecture.md"
PRODUCT = ("app", "audio", "backends", "console", "core", "desktop", "host", "http", "monitor",
           "platform", "rf", "show", "spectrum", "status")
NAME_CALL = re.compile(r"(?:name_thread|pthread_setname_np\(pthread_self\(\),)\s*\(?([^;]*?)\);", re.S)
LITERAL = re.compile(r'"([a-z0-9][a-z0-9-]*)"')
SPAWN = re.compile(r'\.spawn\(\s*"([^"]+)"')
BEGIN, END = "<!-- generated: boot-loaders -->", "<!-- end: boot-loaders -->"


def product_sources():
    out = subprocess.run(["git", "ls-files", "--cached", "--others", "--exclude-standard"], cwd=ROOT,
                         capture_output=True, text=True, check=True).stdout.split()
    return [ROOT / p for p in out if p.split("/", 1)[0] in PRODUCT and p.endswith((".cpp", ".h"))
            and not re.search(r"_test\.cpp$|_test_support\.h$|/test_[a-z_]+\.h$", p) and (ROOT / p).is_file()]


def code_threads(texts):
    names = set()
    for text in texts:
        for call in NAME_CALL.finditer(text):
            names.update(LITERAL.findall(call.group(1)))
        names.update(SPAWN.findall(text))
    return names


def doc_threads(doc):
    section = doc.split("## Threads", 1)[1].split("\n## ", 1)[0]
    names = set()
    for line in section.splitlines():
        if line.startswith("| ") and not line.startswith("| Thread") and not line.startswith("|---"):
            names.update(LITERAL.findall(line.split("|")[1]))
    return names


def boot_loaders():
    text = (ROOT / "app" / "modules.cpp").read_text()
    block = text.split("BOOT_LOADERS[] = {", 1)[1].split("};", 1)[0]
    return re.findall(r'"([^"]+)"', block)


def loader_block():
    lines = [BEGIN, "Settings loaders in boot order (each registered by its module, `m.loader(name, fn)`):", ""]
    lines += [f"{i}. `{name}`" for i, name in enumerate(boot_loaders(), 1)]
    return "\n".join(lines + ["", END])


def main():
    doc = DOC.read_text()
    if len(sys.argv) > 1 and sys.argv[1] == "--write":
        if BEGIN in doc:
            head, rest = doc.split(BEGIN, 1)
            doc = head + loader_block() + rest.split(END, 1)[1]
        else:
            doc = doc.replace("## Platform adapters", loader_block() + "\n\n## Platform adapters", 1)
        DOC.write_text(doc)
        return 0
    problems = []
    texts = [p.read_text(errors="replace") for p in product_sources()]
    in_code, in_doc = code_threads(texts), doc_threads(doc)
    all_literals = set().union(*(set(LITERAL.findall(t)) for t in texts))
    for name in sorted(in_code - in_doc):
        problems.append(f'thread "{name}" is missing from the Threads table')
    for name in sorted(in_doc - all_literals):
        problems.append(f'thread "{name}" of the Threads table is named nowhere in the code')
    if BEGIN not in doc or loader_block() not in doc:
        problems.append("the boot-loader list differs from app/modules.cpp (tools/arch_check.py --write)")
    for p in problems:
        print("architecture.md:", p)
    if not problems:
        print(f"architecture.md: {len(in_doc)} threads, {len(boot_loaders())} boot loaders, as in the code")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
