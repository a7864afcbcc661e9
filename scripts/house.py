#!/usr/bin/env python3
"""Draws the house from the includes: which room uses which, and any circle.

A unit is a header with its sources (DataStore.h, DataStore.cpp, DataStoreWrites.cpp, ... count as
one). A room is a folder of Ondrel/. Prints the rooms'
arrows; exits 1 when units or rooms form a circle, or when product code includes a file by a
path with a ".." anywhere in it ("../x.h", "capture/../../x.h"), which would reach past the
include roots the build gives each library. So CTest catches them.

With --forbidden and regular expressions, checks instead that no include line under Ondrel/
matches one of them (the backend headers), in the sources as they are now.

With --qt-modules, checks that the sources directly in each folder named after --in include the
headers of no Qt module but those listed: all of Qt's headers are found through one folder, so a
library that links only Qt Core would still build with <QtWidgets/QWidget> in it.

    python3 scripts/house.py [--rooms]
    python3 scripts/house.py --forbidden PATTERN...
    python3 scripts/house.py --qt-modules Core,Gui --in FOLDER...
"""
import os
import re
import sys

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
TREES = ["Ondrel", "analytics", "platform", "app"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
INCLUDE_LINE = re.compile(r"^\s*#\s*include\b.*$", re.M)
# Any include, quoted or angled, with the path it names.
ANY_INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]', re.M)


def sources():
    for tree in TREES:
        for folder, _, names in os.walk(os.path.join(ROOT, tree)):
            for name in sorted(names):
                if name.endswith((".h", ".cpp")):
                    yield os.path.relpath(os.path.join(folder, name), ROOT)


def resolve(path, include, headers):
    for base in (os.path.dirname(path), "Ondrel", ""):
        candidate = os.path.normpath(os.path.join(base, include))
        if candidate in headers:
            return candidate
    return None


def unit_of(path, headers):
    # A source belongs to the header whose name starts its own (DataStoreWrites.cpp is DataStore's),
    # else it is a unit of its own.
    stem = path.rsplit(".", 1)[0]
    if path.endswith(".h"):
        return stem
    folder, name = os.path.split(stem)
    owners = [h[:-2] for h in headers if os.path.dirname(h) == folder and name.startswith(os.path.basename(h)[:-2])]
    return max(owners, key=len) if owners else stem


def circles(graph):
    index, low, stack, on_stack, found = {}, {}, [], set(), []

    def visit(node):
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for nxt in graph.get(node, ()):
            if nxt not in index:
                visit(nxt)
                low[node] = min(low[node], low[nxt])
            elif nxt in on_stack:
                low[node] = min(low[node], index[nxt])
        if low[node] == index[node]:
            group = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                group.append(member)
                if member == node:
                    break
            if len(group) > 1:
                found.append(sorted(group))

    sys.setrecursionlimit(10000)
    for node in list(graph):
        if node not in index:
            visit(node)
    return found


def room(unit):
    parts = unit.split("/")
    if parts[0] != "Ondrel":
        return None
    return parts[1] if len(parts) > 2 else "(wiring)"


def line_number(text, offset):
    return text.count("\n", 0, offset) + 1


def forbidden(patterns):
    compiled = [re.compile(p) for p in patterns]
    bad = False
    for path in sources():
        if not path.startswith("Ondrel" + os.sep):
            continue
        with open(os.path.join(ROOT, path), encoding="utf-8") as f:
            text = f.read()
        for match in INCLUDE_LINE.finditer(text):
            if any(p.search(match.group(0)) for p in compiled):
                bad = True
                print(f"{path}:{line_number(text, match.start())}: Ondrel/ may not include this header: "
                      f"{match.group(0).strip()}")
    return 1 if bad else 0


QT_MODULE_INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]Qt([A-Za-z]+)/', re.M)


def qt_modules(allowed, folders):
    bad = False
    for folder in folders:
        path = os.path.join(ROOT, folder)
        for name in sorted(os.listdir(path)):
            if not name.endswith((".h", ".cpp")):
                continue
            with open(os.path.join(path, name), encoding="utf-8") as f:
                text = f.read()
            for match in QT_MODULE_INCLUDE.finditer(text):
                if match.group(1) not in allowed:
                    bad = True
                    print(f"{os.path.join(folder, name)}:{line_number(text, match.start())}: "
                          f"its library links no Qt {match.group(1)}: {match.group(0).strip()}")
    return 1 if bad else 0


def main():
    if "--qt-modules" in sys.argv:
        args = sys.argv[sys.argv.index("--qt-modules") + 1:]
        if len(args) < 3 or args[1] != "--in":
            print("usage: --qt-modules MODULE,... --in FOLDER...")
            return 2
        return qt_modules(set(args[0].split(",")), args[2:])
    if "--forbidden" in sys.argv:
        patterns = sys.argv[sys.argv.index("--forbidden") + 1:]
        if not patterns:
            print("--forbidden needs at least one pattern")
            return 2
        return forbidden(patterns)
    files = list(sources())
    headers = {f for f in files if f.endswith(".h")}
    units, rooms = {}, {}
    bad_paths = []
    for path in files:
        with open(os.path.join(ROOT, path), encoding="utf-8") as f:
            text = f.read()
        includes = INCLUDE.findall(text)
        unit = unit_of(path, headers)
        for include in ANY_INCLUDE.findall(text):
            if ".." in re.split(r"[/\\]", include):
                bad_paths.append(f"{path}: includes \"{include}\": name the header by its folder")
        for include in includes:
            header = resolve(path, include, headers)
            if not header or header[:-2] == unit:
                continue
            units.setdefault(unit, set()).add(header[:-2])
            source, target = room(unit), room(header[:-2])
            if source and target and source != target:
                rooms.setdefault(source, set()).add(target)
    if "--rooms" in sys.argv:
        for source in sorted(rooms):
            print(f"{source:14} -> {', '.join(sorted(rooms[source]))}")
    bad = bool(bad_paths)
    for line in bad_paths:
        print(line)
    for group in circles(units):
        bad = True
        print("files in a circle:", ", ".join(group))
    for group in circles(rooms):
        bad = True
        print("rooms in a circle:", ", ".join(group))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
