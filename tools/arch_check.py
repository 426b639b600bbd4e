#!/usr/bin/env python3
"""Holds docs/architecture.md to what the code knows: every named thread of the program is in
the Threads table (named by name_thread or a run's spawn; every name there is in the code),
under the folder that names it (the first `name` of its Owner cell), and the boot list between
the "boot-loaders" markers is app/modules.cpp's BOOT_LOADERS followed by the steps of
app/startup.cpp's boot() in their order. The route listing has its own check (docs/routes.txt,
AccessTables.RouteListingMatchesTheProgram).

  tools/arch_check.py           check; exit 1 with what drifted
  tools/arch_check.py --write   rewrite the generated block of architecture.md
"""
import re
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
DOC = ROOT / "docs" / "architecture.md"
PRODUCT = ("app", "audio", "backends", "console", "core", "desktop", "host", "http", "integrations", "monitor",
           "platform", "rf", "show", "site", "spectrum", "status")
NAME_CALL = re.compile(r"(?:name_thread|pthread_setname_np\(pthread_self\(\),)\s*\(?([^;]*?)\);", re.S)
LITERAL = re.compile(r'"([a-z0-9][a-z0-9-]*)"')
SPAWN = re.compile(r'\.spawn\(\s*"([^"]+)"')
OWNER = re.compile(r"`([a-z_]+)")
STEP = re.compile(r'^\s*step\("([^"]+)"', re.M)
BEGIN, END = "<!-- generated: boot-loaders -->", "<!-- end: boot-loaders -->"


def product_sources():
    out = subprocess.run(["git", "ls-files", "--cached", "--others", "--exclude-standard"], cwd=ROOT,
                         capture_output=True, text=True, check=True).stdout.split()
    return [ROOT / p for p in out if p.split("/", 1)[0] in PRODUCT and p.endswith((".cpp", ".h"))
            and not re.search(r"_test\.cpp$|_test_support\.h$|/test_[a-z_]+\.h$", p) and (ROOT / p).is_file()]


def code_threads(files):
    """Thread name -> the folders whose code names it."""
    names = {}
    for path, text in files:
        folder = path.relative_to(ROOT).parts[0]
        found = set(SPAWN.findall(text))
        for call in NAME_CALL.finditer(text):
            found.update(LITERAL.findall(call.group(1)))
        for name in found:
            names.setdefault(name, set()).add(folder)
    return names


def doc_threads(doc):
    """Thread name -> the owner folder of its row."""
    section = doc.split("## Threads", 1)[1].split("\n## ", 1)[0]
    names = {}
    for line in section.splitlines():
        if line.startswith("| ") and not line.startswith("| Thread") and not line.startswith("|---"):
            cells = line.split("|")
            owner = OWNER.search(cells[2])
            for name in LITERAL.findall(cells[1]):
                names[name] = owner.group(1) if owner else ""
    return names


def boot_loaders():
    text = (ROOT / "app" / "modules.cpp").read_text()
    block = text.split("BOOT_LOADERS[] = {", 1)[1].split("};", 1)[0]
    return re.findall(r'"([^"]+)"', block)


def boot_steps():
    text = (ROOT / "app" / "startup.cpp").read_text()
    body = text.split("\nvoid boot(bool demo) {", 1)[1].split("\n}\n", 1)[0]
    steps, windows_only = [], False
    for line in body.splitlines():
        if line.startswith("#if") and "_WIN32" in line:
            windows_only = True
        elif line.startswith("#endif"):
            windows_only = False
        for name in STEP.findall(line):
            steps.append((name, windows_only))
    return steps


def loader_block():
    lines = [BEGIN, "Boot steps in order: the settings loaders (each registered by its module, "
             "`m.loader(name, fn)`), then boot's own steps:", ""]
    lines += [f"{i}. `{name}`" for i, name in enumerate(boot_loaders(), 1)]
    lines += [""]
    first = len(boot_loaders()) + 1
    lines += [f"{i}. `{name}`" + (" (Windows only)" if windows else "")
              for i, (name, windows) in enumerate(boot_steps(), first)]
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
    files = [(p, p.read_text(errors="replace")) for p in product_sources()]
    in_code, in_doc = code_threads(files), doc_threads(doc)
    all_literals = set().union(*(set(LITERAL.findall(t)) for _, t in files))
    for name in sorted(in_code.keys() - in_doc.keys()):
        problems.append(f'thread "{name}" is missing from the Threads table')
    for name in sorted(in_doc.keys() - all_literals):
        problems.append(f'thread "{name}" of the Threads table is named nowhere in the code')
    for name in sorted(in_code.keys() & in_doc.keys()):
        if in_doc[name] not in in_code[name]:
            problems.append(f'thread "{name}" is owned by `{in_doc[name]}` in the Threads table, '
                            f'named in {", ".join(sorted(in_code[name]))}/')
    if not boot_steps():
        problems.append("no step(...) found in app/startup.cpp's boot()")
    if BEGIN not in doc or loader_block() not in doc:
        problems.append("the boot list differs from app/modules.cpp and boot() (tools/arch_check.py --write)")
    for p in problems:
        print("architecture.md:", p)
    if not problems:
        print(f"architecture.md: {len(in_doc)} threads, {len(boot_loaders())} boot loaders, "
              f"{len(boot_steps())} boot steps, as in the code")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
