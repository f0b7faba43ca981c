#!/usr/bin/env bash
# How monlaunch and libTessaview.so are linked: monlaunch opens the library at run time (no
# NEEDED entry, no RUNPATH or RPATH that would put a folder before the system's), binds every
# symbol when it loads; the library exports TessaviewToolStart and nothing else.
set -euo pipefail
monlaunch=$1
library=$2
fail() { echo "elf_check: $*" >&2; exit 1; }

dyn=$(readelf -d "$monlaunch")
grep -q 'NEEDED.*\[libTessaview\.so\]' <<<"$dyn" && fail "monlaunch is linked with libTessaview.so"
grep -qE '\((RPATH|RUNPATH)\)' <<<"$dyn" && fail "monlaunch carries a library path of its own"
grep -qE '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' <<<"$dyn" || fail "monlaunch binds lazily"
readelf -d "$library" | grep -q 'SONAME.*\[libTessaview\.so\]' || fail "the library's SONAME"
# Only the dynamic symbols the library defines itself (the sanitizer trees add none of their own
# to it: they live in the sanitizer runtimes).
exported=$(nm -D --defined-only "$library" | awk '{print $3}' | sort -u)
[ "$exported" = "TessaviewToolStart" ] || fail "exported symbols: $(tr '\n' ' ' <<<"$exported")"
echo "elf_check: ok"
