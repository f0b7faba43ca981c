#!/usr/bin/env python3
"""The layers hold at link time too: no symbol that a library leaves undefined is defined by a
library above it (an include check cannot see a call to a function declared below and defined
above).

  check_links.py NM LIB... (the libraries lowest first)
"""
import subprocess
import sys


def symbols(nm, lib):
    """(defined, undefined) global symbol names of a static library."""
    out = subprocess.run([nm, "-g", "--defined-only", lib], capture_output=True, text=True,
                         check=True).stdout
    defined = {line.split()[-1] for line in out.splitlines() if len(line.split()) == 3}
    out = subprocess.run([nm, "-g", "--undefined-only", lib], capture_output=True, text=True,
                         check=True).stdout
    undefined = {line.split()[-1] for line in out.splitlines() if line.split()}
    return defined, undefined - defined


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    nm, libs = sys.argv[1], sys.argv[2:]
    table = [(lib, *symbols(nm, lib)) for lib in libs]
    problems = []
    for i, (lib, _, undefined) in enumerate(table):
        for above, defined, _ in table[i + 1:]:
            for sym in sorted(undefined & defined):
                problems.append(f"{lib}: needs {sym}, which {above} above it defines")
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} upward link(s)")
        return 1
    print(f"links hold: {len(libs)} libraries, each needs only itself and what lies below")
    return 0


if __name__ == "__main__":
    sys.exit(main())
