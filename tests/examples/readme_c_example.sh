#!/bin/sh
# Compiles the C program of the README exactly as it stands there (its only ```c block) against
# the PSD message library of the build tree, with every warning an error, and runs it.
# usage: readme_c_example.sh README CC INCLUDE_DIR FLAGS_AND_LIBRARIES...
set -eu
readme=$1 cc=$2 include=$3
shift 3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

awk '/^```c$/ { inside = 1; blocks++; next } /^```/ { inside = 0 } inside' "$readme" >"$work/readme.c"
blocks=$(grep -c '^```c$' "$readme" || true)
if [ "$blocks" != 1 ] || [ ! -s "$work/readme.c" ]; then
  echo "the README should hold exactly one \`\`\`c block; it holds $blocks" >&2
  exit 1
fi
"$cc" -std=c99 -Wall -Wextra -pedantic -Werror -I"$include" "$work/readme.c" "$@" -o "$work/readme"
"$work/readme"
echo "the README's C program compiles and runs"
