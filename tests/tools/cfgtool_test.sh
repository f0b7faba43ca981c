#!/usr/bin/env bash
# cfgtool on a database with a read-only and a read-write include in a fresh temporary folder:
# what "get" prints, what "set" writes byte for byte, the error lines and exit statuses.
# Usage: cfgtool_test.sh PATH_TO_CFGTOOL
set -u
tool=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# check DESCRIPTION EXPECTED_STATUS EXPECTED_STDOUT EXPECTED_STDERR -- ARGS...
# Line numbers in error lines ("cfg:123: ") are compared as "cfg:L: ".
check() {
  local what=$1 status=$2 out=$3 err=$4
  shift 5
  local got_out got_err got_status
  got_out=$("$tool" "$@" 2>stderr.txt)
  got_status=$?
  got_err=$(sed -E 's/cfg:[0-9]+: /cfg:L: /g' stderr.txt)
  [ "$got_status" = "$status" ] || fail "$what: status $got_status, expected $status"
  [ "$got_out" = "$out" ] || fail "$what: stdout [$got_out], expected [$out]"
  [ "$got_err" = "$err" ] || fail "$what: stderr [$got_err], expected [$err]"
}

# check_file DESCRIPTION FILE EXPECTED_TEXT
check_file() {
  [ "$(cat "$2")" = "$3" ] || fail "$1: $2 holds [$(cat "$2")], expected [$3]"
}

mkdir -p conf
printf '[STATION]\nname="read-only name"\nroOnly="x"\n\n' > ro.cfg
printf '[EXTRA]\nport=%%d : 9000;\n\n' > conf/extra.cfg
cat > conf/main.cfg <<'CFG'
[INCLUDE/PARAMS]
base="./"

[INCLUDES/RD]
fn1="ro.cfg"

[INCLUDES/RW]
fn1="extra.cfg"

[STATION]
name="Studio A"
ids=(3)%d : 1, 2;
mask=%x : 0x1F;
gain=%5.2f : 1.5;
hosts=(2)%s : alpha beta;

CFG
main=conf/main.cfg

check "quoted text from the read-only include" 0 "read-only name" "" -- get $main STATION name
check "decimal list" 0 $'1\n2' "" -- get $main STATION ids
check "hex" 0 "0x1f" "" -- get $main STATION mask
check "float" 0 "1.5" "" -- get $main STATION gain
check "text list" 0 $'alpha\nbeta' "" -- get $main STATION hosts
check "read-write include" 0 "9000" "" -- get $main EXTRA port
check "missing element" 1 "" "cfg:L: [ [STATION]nope= - Element not found ]" -- \
  get $main STATION nope
check "missing database" 1 "" "cfg:L: [file open failed for nosuch.cfg [No such file or directory]]" -- \
  get nosuch.cfg STATION name
usage_text=$'usage: cfgtool get FILE KEY ELEMENT\n       cfgtool set FILE KEY ELEMENT VALUE...\n       cfgtool check FILE'
check "usage" 2 "" "$usage_text" -- get $main STATION
help=$("$tool" --help 2>&1)
[ $? = 0 ] || fail "--help: exit status not 0"
for word in "cfgtool get" "cfgtool set" "cfgtool check" "Exit status"; do
  [[ "$help" == *"$word"* ]] || fail "--help lacks \"$word\""
done

before=$(cat $main)
check "set decimal list" 0 "" "" -- set $main STATION ids 7 8
check "get it back" 0 $'7\n8' "" -- get $main STATION ids
check "more hex values than the count" 2 "" "cfgtool: [STATION]mask holds at most 1 value, 2 given" -- \
  set $main STATION mask ff 0x10
check "set hex" 0 "" "" -- set $main STATION mask ff
check "set float" 0 "" "" -- set $main STATION gain 2.25
check "more texts than the count" 2 "" "cfgtool: [STATION]hosts holds at most 2 values, 3 given" -- \
  set $main STATION hosts x y z
check "set text list" 0 "" "" -- set $main STATION hosts x y
check "text that would inject a record" 1 "" \
  'cfg:L: [error setting values [cfg:L: [error printing output values: "line feed in text"]]]' -- \
  set $main STATION name $'x"\n\n[EXTRA]\nport=%d : 1;'
check "empty text in a list" 1 "" \
  'cfg:L: [error setting values [cfg:L: [error printing output values: "empty text"]]]' -- \
  set $main STATION hosts x ''
check "set quoted text in the main file" 0 "" "" -- set $main STATION name new name
check "the read-only include still wins" 0 "read-only name" "" -- get $main STATION name
check "not a decimal value" 2 "" "cfgtool: \"abc\" is not a decimal value" -- \
  set $main STATION ids 1 abc
expected=$(printf '%s\n' "$before" | sed -e 's/^name="Studio A"/name="new name"/' \
  -e 's/^ids=(3)%d : 1, 2;/ids=(3)%d :7,8;/' -e 's/^mask=%x : 0x1F;/mask=%x :0xff;/' \
  -e 's/^gain=%5.2f : 1.5;/gain=%5.2f : 2.25;/' -e 's/^hosts=(2)%s : alpha beta;/hosts=(2)%s :x,y;/')
check_file "main file after the rewrites" $main "$expected"

check "set in the read-write include" 0 "" "" -- set $main EXTRA port 9100
check_file "include after the rewrite" conf/extra.cfg $'[EXTRA]\nport=%d :9100;'
check "read-only include is never rewritten" 1 "" "cfg:L: [ [STATION]roOnly= - Element not found ]" -- \
  set $main STATION roOnly y
check_file "read-only include unchanged" ro.cfg $'[STATION]\nname="read-only name"\nroOnly="x"'

# A FIFO in place of the database is refused at once instead of hanging.
mkfifo fifo.cfg
check "FIFO database" 1 "" "cfg:L: [file open failed for fifo.cfg [not a regular file]]" -- \
  get fifo.cfg STATION name

# check: every problem at once, with its file and line.
printf '[A]\nv=%%d : 1;\n\n' > conf/rw2.cfg
cat > conf/broken.cfg <<'CFG'
[INCLUDE/PARAMS]
base="./"

[INCLUDES/RW]
fn1="rw2.cfg"
fn2="nothere.cfg"

[STATION]
name="Studio A"
bad=%q : 1;
ports=(2)%d : ;
xport=%d : 1;
port=%d : 2;

[STATION]
other="x"

[LAST]
v=%d : 1;
CFG
check "check of a database with several problems" 1 \
"conf/broken.cfg:6: file open failed for conf/nothere.cfg [No such file or directory]
conf/broken.cfg:10: element bad: [[error format field: \"format specifier\"]]
conf/broken.cfg:11: element ports: error parsing values: \" \" 
conf/broken.cfg:13: element port of [STATION] is hidden: lookups find \"port=\" on line 12
conf/broken.cfg:15: record [STATION] is hidden: lookups find [STATION] on line 8
conf/broken.cfg:18: record [LAST] is not closed by an empty line" "" -- check conf/broken.cfg
check "check of a sound database" 0 "conf/rw2.cfg: no problems" "" -- check conf/rw2.cfg
check "check of a FIFO" 1 "fifo.cfg: file open failed for fifo.cfg [not a regular file]" "" -- \
  check fifo.cfg

[ "$failures" = 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }
echo "cfgtool: all checks passed"
