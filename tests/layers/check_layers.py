#!/usr/bin/env python3
"""The include graph of the sources, held to the layers: the system services as a stack of layer
folders, each module's *_internal.h private to it, nothing under src/ reaching into tools/, the
PSD library and the ID3 codec free of the services, and no cycle between modules.

  check_layers.py [--root DIR]            check; one line per finding, status 1 when any
  check_layers.py --graph [--root DIR]    the module graph, one line per module with what it
                                          includes, lowest layer first

A module of the services is a file-name prefix within a layer folder (cfg.h, cfg.hpp,
cfg_internal.h, cfg_file.cpp ... are module cfg of memcfg/); elsewhere a module is a folder.
"""
import argparse
import os
import re
import sys
from collections import defaultdict

# The services' layers, lowest first: a layer includes only from itself and the layers under it.
LAYERS = ["base", "memcfg", "conduits", "logging", "process", "diagnostics", "startup"]

# What each component outside the services may include (besides itself and system headers).
# "services" stands for every layer.
ALLOWED = {
    "src/id3": set(),
    "src/psd": {"src/id3"},
    "src/vamtx": {"services", "src/psd", "src/id3"},
    "src/client": {"services", "src/psd", "src/id3", "src/vamtx"},
    "src/monlaunch": {"services", "src/client", "src/psd", "src/id3", "src/vamtx"},
    "tools": {"services", "src/client", "src/psd", "src/id3", "src/vamtx"},
    "examples": {"services", "src/psd", "src/id3"},
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCE = re.compile(r"\.(c|cpp|h|hpp)$")


BY_NAME = False  # --by-name: a services module is its name prefix, whatever its folder


def component(rel):
    """(component, layer rank or None, module) of a file given relative to the root."""
    parts = rel.split("/")
    if parts[0] == "src" and len(parts) > 2 and parts[1] == "services":
        layer = parts[2] if len(parts) > 3 else ""
        name = os.path.basename(rel)
        module = re.split(r"[._]", name, maxsplit=1)[0]
        if BY_NAME:
            return "services", None, module
        return "services", LAYERS.index(layer) if layer in LAYERS else None, f"{layer}/{module}"
    if parts[0] == "src":
        return "/".join(parts[:2]), None, "/".join(parts[:2])
    if parts[0] == "tools":
        return "tools", None, "/".join(parts[:2])
    return parts[0], None, parts[0]


def sources(root):
    for top in ("src", "tools", "examples"):
        for dirpath, _, files in os.walk(os.path.join(root, top)):
            for f in sorted(files):
                if SOURCE.search(f):
                    yield os.path.relpath(os.path.join(dirpath, f), root)


def resolve(root, includer, name, by_base):
    """The file an include names: next to the includer first, then by its name anywhere."""
    local = os.path.normpath(os.path.join(os.path.dirname(includer), name))
    if os.path.exists(os.path.join(root, local)):
        return local
    found = by_base.get(os.path.basename(name), [])
    return found[0] if len(found) == 1 else None


def scan(root):
    files = list(sources(root))
    by_base = defaultdict(list)
    for f in files:
        by_base[os.path.basename(f)].append(f)
    edges = []  # (includer, line, included)
    for f in files:
        with open(os.path.join(root, f), encoding="utf-8", errors="replace") as src:
            for n, text in enumerate(src, 1):
                m = INCLUDE.match(text)
                if not m:
                    continue
                target = resolve(root, f, m.group(1), by_base)
                if target is not None and target != f:
                    edges.append((f, n, target))
    return files, edges


def findings(edges):
    out = []
    for f, n, t in edges:
        fc, fl, fm = component(f)
        tc, tl, tm = component(t)
        where = f"{f}:{n}: includes {t}"
        if fc == "services" and tc == "services":
            if fl is None or tl is None:
                out.append(f"{where}: a services folder that is not a layer")
            elif tl > fl:
                out.append(f"{where}: upward, from layer {LAYERS[fl]} to {LAYERS[tl]}")
        elif fc != tc and tc not in ALLOWED.get(fc, set()):
            out.append(f"{where}: {fc} may not include {tc}")
        if fc == "tools" and tc == "tools" and fm != tm:
            out.append(f"{where}: one tool's code in another (shared code goes to src/client)")
        if t.endswith("_internal.h") and fm != tm:
            out.append(f"{where}: the internal header of another module ({tm})")
    return out


def module_graph(edges):
    graph = defaultdict(set)
    for f, _, t in edges:
        a, b = component(f)[2], component(t)[2]
        if a != b:
            graph[a].add(b)
    return graph


def cycles(graph):
    """Strongly connected groups of more than one module (Tarjan)."""
    index, low, stack, on, groups, counter = {}, {}, [], set(), [], [0]
    nodes = set(graph) | {b for bs in graph.values() for b in bs}

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on.add(v)
        for w in sorted(graph.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            group = []
            while True:
                w = stack.pop()
                on.discard(w)
                group.append(w)
                if w == v:
                    break
            if len(group) > 1:
                groups.append(sorted(group))

    sys.setrecursionlimit(10000)
    for v in sorted(nodes):
        if v not in index:
            visit(v)
    return groups


def rank(module):
    layer = module.split("/")[0]
    return (0, LAYERS.index(layer), module) if layer in LAYERS else (1, 0, module)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--root", default=os.path.join(os.path.dirname(__file__), "..", ".."))
    ap.add_argument("--graph", action="store_true", help="print the module graph")
    ap.add_argument("--by-name", action="store_true",
                    help="with --graph: name the services' modules by their name prefix alone "
                    "(to compare trees whose folders differ)")
    args = ap.parse_args()
    global BY_NAME
    BY_NAME = args.by_name
    root = os.path.abspath(args.root)
    _, edges = scan(root)
    graph = module_graph(edges)
    if args.graph:
        for m in sorted(set(graph) | {b for bs in graph.values() for b in bs}, key=rank):
            print(f"{m} -> {' '.join(sorted(graph.get(m, ()), key=rank)) or '-'}")
        for group in cycles(graph):
            print("cycle: " + " <-> ".join(group))
        return 0
    problems = findings(edges)
    for group in cycles(graph):
        problems.append("include cycle between modules: " + " <-> ".join(group))
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} finding(s); docs/architecture.md gives the layers and the rules")
        return 1
    print(f"layers hold: {len(edges)} includes between {len(graph)} modules")
    return 0


if __name__ == "__main__":
    sys.exit(main())
