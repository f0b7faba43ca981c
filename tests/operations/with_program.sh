#!/bin/sh
# with_program.sh PATH NAME COMMAND...: runs COMMAND when the program NAME was found at PATH
# (CMake's find_program result), else says so and exits 77, which CTest counts as skipped.
path=$1
name=$2
shift 2
if [ -z "$path" ] || [ ! -x "$path" ]; then
    echo "$name not found: scripts/setup-deps installs it"
    exit 77
fi
exec "$@"
