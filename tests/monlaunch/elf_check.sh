#!/usr/bin/env bash
# How monlaunch and libTessaview.so are linked: monlaunch needs libTessaview.so by its plain name
# and looks beside itself through a RUNPATH (which LD_LIBRARY_PATH overrides), never an RPATH;
# the library exports TessaviewToolStart and nothing else.
set -euo pipefail
monlaunch=$1
library=$2
fail() { echo "elf_check: $*" >&2; exit 1; }

dyn=$(readelf -d "$monlaunch")
grep -q 'NEEDED.*\[libTessaview\.so\]' <<<"$dyn" || fail "monlaunch does not need libTessaview.so"
grep -q '(RPATH)' <<<"$dyn" && fail "monlaunch carries an RPATH, which LD_LIBRARY_PATH cannot override"
grep -q '(RUNPATH).*\[\$ORIGIN\]' <<<"$dyn" || fail "monlaunch's RUNPATH is not \$ORIGIN alone"
readelf -d "$library" | grep -q 'SONAME.*\[libTessaview\.so\]' || fail "the library's SONAME"
# Only the dynamic symbols the library defines itself (the sanitizer trees add none of their own
# to it: they live in the sanitizer runtimes).
exported=$(nm -D --defined-only "$library" | awk '{print $3}' | sort -u)
[ "$exported" = "TessaviewToolStart" ] || fail "exported symbols: $(tr '\n' ' ' <<<"$exported")"
echo "elf_check: ok"
