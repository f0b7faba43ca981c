#!/usr/bin/env bash
# convention_test.sh VERSION PROGRAM...: the command line every tool shares. Each program
# answers --version with "NAME (psdlink) VERSION" and --help with a usage that names the exit
# statuses, both with status 0 and nothing on standard error; long options take two dashes or
# one, with the same outcome (a table of cases below); vamtx answers --help and --version
# before it starts anything.
set -uo pipefail
version=$1
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
declare -A path
for p in "$@"; do path[$(basename "$p")]=$p; done

for p in "$@"; do
    name=$(basename "$p")
    out=$("$p" --version 2>"$work/err"); rc=$?
    [ "$rc" = 0 ] || fail "$name --version: status $rc"
    [ "$out" = "$name (psdlink) $version" ] || fail "$name --version printed '$out'"
    [ -s "$work/err" ] && fail "$name --version wrote to standard error: $(cat "$work/err")"
    out=$("$p" --help 2>"$work/err"); rc=$?
    [ "$rc" = 0 ] || fail "$name --help: status $rc"
    grep -q "Exit status" <<<"$out" || fail "$name --help names no exit status"
    grep -q -- "--version" <<<"$out" || fail "$name --help does not mention --version"
    [ -s "$work/err" ] && fail "$name --help wrote to standard error"
done

# The same option with one dash and with two: the same status and the same words on standard
# error. A database that is not there makes each fail the same way after the options were read.
cases=(
    "vamctl|config missing.cfg --timeout 100 ping"
    "diagctl|config missing.cfg --target nothing info"
    "ipcdump|config missing.cfg --process p --count 1 c"
    "vwlview|config missing.cfg --process p --display d --count 1"
    "logsink|config missing.cfg --process p --conduit c --count 1"
    "monlaunch|config missing.cfg --once"
    "elsink|count 0"
    "id3dump|render"
)
for c in "${cases[@]}"; do
    name=${c%%|*}
    rest=${c#*|}
    opt=${rest%% *}
    more=${rest#"$opt"}
    [ -n "${path[$name]:-}" ] || { fail "no program $name given"; continue; }
    # shellcheck disable=SC2086
    "${path[$name]}" "-$opt" $more >"$work/one" 2>"$work/one.err"; one=$?
    # shellcheck disable=SC2086
    "${path[$name]}" "--$opt" $more >"$work/two" 2>"$work/two.err"; two=$?
    [ "$one" = "$two" ] || fail "$name -$opt ended with $one, --$opt with $two"
    cmp -s "$work/one.err" "$work/two.err" ||
        fail "$name -$opt and --$opt differ: $(cat "$work/one.err") / $(cat "$work/two.err")"
    [ "$one" != 0 ] && grep -qi "usage\|--help" "$work/one.err" && [ "$name" != id3dump ] &&
        [ "$name" != elsink ] && fail "$name -$opt was taken as a usage error: $(cat "$work/one.err")"
done

if [ "$failures" -ne 0 ]; then
    echo "$failures failure(s)"
    exit 1
fi
echo "every tool follows the command-line convention"
