#!/usr/bin/env python3
"""Checks the folder layering of src/ against the map in docs/architecture.md.

The map's block fenced as ```layers lists each folder of src/ and the
folders it includes from ("sdk/groups -> sdk/contacts sdk/keys ..."). The
check fails when the code has an arrow the map does not list, when the map
lists an arrow the code no longer has, when a folder is missing from either,
or when the folders include each other in a cycle.

    python3 scripts/check-layers.py [repository root]
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def folder_edges(root):
    """Folder -> set of folders its files include from (quoted includes)."""
    src = os.path.join(root, "src")
    edges = {}
    for here, _, files in os.walk(src):
        folder = os.path.relpath(here, src)
        sources = [f for f in files if f.endswith((".cpp", ".hpp", ".h"))]
        if not sources:
            continue
        targets = edges.setdefault(folder, set())
        for name in sources:
            with open(os.path.join(here, name), encoding="utf-8") as f:
                for line in f:
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    inc = m.group(1)
                    beside = os.path.normpath(os.path.join(here, inc))
                    if os.path.exists(beside):
                        target = os.path.relpath(os.path.dirname(beside), src)
                    elif os.path.exists(os.path.join(src, inc)):
                        target = os.path.dirname(inc)
                    elif os.path.exists(os.path.join(root, "include", inc)):
                        target = "include"
                    else:
                        raise SystemExit(f"{os.path.join(here, name)}: cannot find \"{inc}\"")
                    if target != folder:
                        targets.add(target)
    return edges


def documented_edges(root):
    path = os.path.join(root, "docs", "architecture.md")
    with open(path, encoding="utf-8") as f:
        text = f.read()
    m = re.search(r"^```layers\n(.*?)^```", text, re.S | re.M)
    if not m:
        raise SystemExit(f"{path}: no ```layers block")
    edges = {}
    for line in m.group(1).splitlines():
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        folder, _, targets = line.partition("->")
        edges[folder.strip()] = set(targets.split())
    return edges


def cycles(edges):
    """Every cycle's folders, found by depth-first search."""
    found, state, stack = [], {}, []

    def visit(node):
        state[node] = "open"
        stack.append(node)
        for nxt in sorted(edges.get(node, ())):
            if state.get(nxt) == "open":
                found.append(stack[stack.index(nxt):] + [nxt])
            elif nxt not in state:
                visit(nxt)
        stack.pop()
        state[node] = "done"

    for node in sorted(edges):
        if node not in state:
            visit(node)
    return found


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    actual = folder_edges(root)
    documented = documented_edges(root)
    problems = []
    for folder in sorted(set(actual) | set(documented)):
        if folder not in documented:
            problems.append(f"{folder}: a folder of src/ the map does not list")
            continue
        if folder not in actual:
            problems.append(f"{folder}: listed in the map, not a folder of src/")
            continue
        for t in sorted(actual[folder] - documented[folder]):
            problems.append(f"{folder} -> {t}: in the code, not in the map")
        for t in sorted(documented[folder] - actual[folder]):
            problems.append(f"{folder} -> {t}: in the map, not in the code")
    for c in cycles(actual):
        problems.append("cycle: " + " -> ".join(c))
    if problems:
        print("docs/architecture.md and src/ disagree:", file=sys.stderr)
        for p in problems:
            print("  " + p, file=sys.stderr)
        return 1
    print(f"layers: {len(actual)} folders, {sum(len(t) for t in actual.values())} arrows, no cycle")
    return 0


if __name__ == "__main__":
    sys.exit(main())
