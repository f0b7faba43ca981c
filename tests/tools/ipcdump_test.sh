#!/usr/bin/env bash
# ipcdump end to end: one process listens on a pipe and a udp conduit, another sends to them.
source "$(dirname "$0")/ipcdump_lib.sh" "$1"

port=$(free_port udp)
cat >"$dir/station.cfg" <<EOF
[IPC/conduit0]
name="ctlIn"
input="reader"
type="pipe"
direction="uni"
pipeName="$dir/ctl.fifo"
output=%s :writer;

[IPC/conduit1]
name="udpIn"
input="reader"
type="udp"
direction="uni"
ipAddr="127.0.0.1"
port="$port"
options="NONE"
output=%s :writer;

EOF
cfg=(-config "$dir/station.cfg")

# Usage and help.
"$tool" --help | grep -q "ipcdump send" || fail "--help"
set +e
"$tool" >/dev/null 2>&1; [ $? -eq 2 ] || fail "no arguments: exit 2"
"$tool" send "${cfg[@]}" -process writer ctlIn notanumber 2>/dev/null; [ $? -eq 2 ] || fail "bad id: exit 2"
"$tool" "${cfg[@]}" -process nobody ctlIn 2>"$dir/err"; [ $? -eq 1 ] || fail "unknown process: exit 1"
[ "$(wc -l <"$dir/err")" -eq 1 ] || fail "one error line"
"$tool" -timeout 50 "${cfg[@]}" -process reader udpIn 2>"$dir/err"; [ $? -eq 1 ] || fail "timeout: exit 1"
grep -q "timed out" "$dir/err" || fail "timeout text"
set -e

# A message over a named pipe, in the dump form.
"$tool" -count 1 "${cfg[@]}" -process reader ctlIn >"$dir/pipe.out" &
pids+=($!)
for _ in $(seq 100); do [ -p "$dir/ctl.fifo" ] && break; sleep 0.05; done
"$tool" send -desc ping "${cfg[@]}" -process writer ctlIn 0x80000000 hello
wait "${pids[-1]}"
grep -qx "id  : 0x80000000" "$dir/pipe.out" || fail "dump id"
grep -qx "desc: ping" "$dir/pipe.out" || fail "dump desc"
grep -qx "to  : reader" "$dir/pipe.out" || fail "dump to"
grep -qx "from: writer" "$dir/pipe.out" || fail "dump from"
grep -qx "char: hello" "$dir/pipe.out" || fail "dump body"

# Two messages over udp as JSON; a description with an escape sequence never reaches the output raw.
"$tool" --json -count 2 "${cfg[@]}" -process reader udpIn >"$dir/udp.out" &
pids+=($!)
sleep 0.3
"$tool" send "${cfg[@]}" -process writer udpIn 7 'first "quoted"'
"$tool" send -desc $'\e[31mred' -rsp "${cfg[@]}" -process writer udpIn 8 $'tab\there'
wait "${pids[-1]}"
if grep -q $'\e' "$dir/udp.out"; then fail "raw escape in output"; fi
python3 - "$dir/udp.out" <<'EOF'
import json, sys
lines = open(sys.argv[1], encoding="utf-8").read().splitlines()
assert len(lines) == 2, lines
a, b = (json.loads(l) for l in lines)
assert a["id"] == 7 and a["body"] == 'first "quoted"' and a["rsp"] is False, a
assert a["from"] == "writer" and a["to"] == "reader" and a["sender"] == "127.0.0.1", a
assert b["id"] == 8 and b["desc"] == "\x1b[31mred" and b["body"] == "tab\there" and b["rsp"], b
EOF
echo "ipcdump: all checks passed"
