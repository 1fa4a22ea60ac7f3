#!/usr/bin/env bash
# Fails when an include runs against the layers:
#   front ends (app/, cli/) -> operations -> service, workbook -> text;  settings -> text, used by the front ends;
#   every folder may use platform/, which uses nothing of ours and alone includes POSIX and Windows headers.
# Only the window's adapters (app/ui_*.cpp and .h) and the entry point include app/ui_mainwindow.h; nothing includes
# cli/. Every include form counts: "..." and <...>, indented or spaced (`  # include`), relative ("../app/x.h"),
# in every C and C++ source file. Since each library exports the source root, <app/x.h> compiles anywhere.
# The check also fails when it finds fewer includes than the tree certainly holds: every source file with a
# header of the same name beside it includes that header.
# Usage: scripts/check-layout.sh [SOURCE-ROOT]   (default: this clone)
set -uo pipefail
root="${1:-$(dirname "$0")/..}"
exec python3 - "$root" <<'PYTHON'
import os
import re
import sys

root = os.path.realpath(sys.argv[1])

# What each folder may include besides itself; folders not named here (tests/, bench/) are not checked.
ALLOWED = {
    "platform": set(),
    "text": {"platform"},
    "service": {"text", "platform"},
    "workbook": {"text", "platform"},
    "settings": {"text", "platform"},
    "operations": {"service", "workbook", "text", "platform"},
    "app": {"operations", "service", "workbook", "settings", "text", "platform"},
    "cli": {"operations", "service", "workbook", "settings", "text", "platform"},
    "tools": {"app", "operations", "service", "workbook", "settings", "text", "platform"},
}
# These must be there: a tree without them is not this project's (or the check runs in the wrong place).
REQUIRED = ["text", "service", "workbook", "settings", "operations", "app"]
HEADERS = (".h", ".hpp", ".hh", ".hxx", ".inl", ".ipp")
SOURCES = HEADERS + (".c", ".cc", ".cpp", ".cxx")
# Folders whose headers an include may name relative to them: the source root, and tools/ (the simulator's).
SEARCH = [root, os.path.join(root, "tools")]
INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*([<"])([^>"\n]+)[>"]', re.MULTILINE)
# POSIX and Windows headers: only platform/ includes them, behind small functions of its own.
SYSTEM_HEADER = re.compile(
    r"^(unistd|fcntl|signal|pwd|grp|dirent|poll|termios|spawn|dlfcn|windows|winsock2|ws2tcpip|wincred|wincrypt|"
    r"io|direct|shlobj|werapi)\.h$|^(sys|netinet|arpa|linux)/"
)
# A test peer built on Linux only and never shipped: a program of POSIX sockets through and through.
LINUX_ONLY = ("tools/delayrelay/",)
WINDOW = "app/ui_mainwindow.h"
WINDOW_USERS = re.compile(r"^app/(ui_[A-Za-z0-9_]+\.[A-Za-z]+|main\.cpp)$")

problems = []


def complain(text):
    problems.append(text)


def inside_root(path):
    """The path relative to the source root, or None when it lies outside."""
    relative = os.path.relpath(path, root)
    return None if relative == ".." or relative.startswith("../") else relative


def resolve(includer, quoted, name):
    """The file of ours an include names, relative to the source root, or None when it is not ours."""
    bases = ([os.path.dirname(os.path.join(root, includer))] if quoted else []) + SEARCH
    for base in bases:
        candidate = os.path.join(base, name)
        if os.path.isfile(candidate):
            return inside_root(os.path.realpath(candidate))
    # A file that is not there (yet) still names a folder of ours when its path starts with one.
    base = bases[0] if quoted and name.startswith(("./", "../")) else root
    relative = inside_root(os.path.normpath(os.path.join(base, name)))
    return relative if relative and relative.split("/")[0] in ALLOWED else None


for folder in REQUIRED:
    if not os.path.isdir(os.path.join(root, folder)):
        complain(f"no folder {folder}/ under {root}: nothing to check")

checked_files = 0
includes_found = 0
for folder in sorted(ALLOWED):
    top = os.path.join(root, folder)
    for directory, subfolders, files in os.walk(top):
        subfolders.sort()
        names = set(files)
        for file in sorted(files):
            stem, extension = os.path.splitext(file)
            if extension not in SOURCES:
                continue
            path = os.path.join(directory, file)
            includer = os.path.relpath(path, root)
            checked_files += 1
            with open(path, encoding="utf-8", errors="replace") as source:
                text = source.read().replace("\\\n", "")
            targets = []
            for delimiter, name in INCLUDE.findall(text):
                includes_found += 1
                if (delimiter == "<" and folder != "platform" and not includer.startswith(LINUX_ONLY)
                        and SYSTEM_HEADER.search(name.strip())):
                    complain(f"{includer} includes <{name.strip()}>: only platform/ may include a system's own header")
                target = resolve(includer, delimiter == '"', name.strip())
                if target:
                    targets.append((name.strip(), target))
            for name, target in targets:
                to = target.split("/")[0]
                shown = name if name == target else f"{name} ({target})"
                if to == "cli" and folder != "cli":
                    complain(f"{includer} includes {shown}: nothing may use cli")
                elif to != folder and to not in ALLOWED[folder]:
                    complain(f"{includer} includes {shown}: {folder} may not use {to}")
                elif target == WINDOW and not WINDOW_USERS.match(includer):
                    complain(f"{includer} includes {shown}; only app/ui_*.cpp and app/main.cpp may")
            # A source file with a header of its own name beside it includes that header: when the check does not
            # see that include, it cannot read this tree and would pass without checking.
            if extension not in HEADERS:
                own = [stem + header for header in HEADERS if stem + header in names]
                own_paths = {os.path.relpath(os.path.join(directory, header), root) for header in own}
                if own and not own_paths & {target for _, target in targets}:
                    complain(f"{includer}: found no include of its own header {own[0]}; the check cannot read it")

if checked_files == 0 or includes_found == 0:
    complain(f"found {checked_files} source files and {includes_found} includes under {root}: nothing was checked")

for problem in problems:
    print("layout: " + problem)
if problems:
    sys.exit(1)
print(f"layout: every include points down the layers ({includes_found} includes in {checked_files} files)")
PYTHON
