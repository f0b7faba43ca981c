#!/usr/bin/env bash
# ipcdump on a tcp conduit: the listener accepts a sender's connection, prints its message, waits
# for the next sender after the first one left, and survives a peer that sends garbage.
source "$(dirname "$0")/ipcdump_lib.sh" "$1"

port=$(free_port tcp)
cat >"$dir/station.cfg" <<EOF
[IPC/conduit0]
name="tcpIn"
input="reader"
type="tcp"
direction="uni"
ipAddr="127.0.0.1"
port="$port"
options="NONE"
output=%s :writer;

EOF
cfg=(-config "$dir/station.cfg")

# Nobody connects: the accept times out, one line, exit 1.
set +e
"$tool" -timeout 50 "${cfg[@]}" -process reader tcpIn 2>"$dir/err"; [ $? -eq 1 ] || fail "accept timeout: exit 1"
[ "$(wc -l <"$dir/err")" -eq 1 ] || fail "one error line"
grep -q "accept" "$dir/err" || fail "accept text"
# Nobody listens: the sender's connect is refused.
"$tool" send "${cfg[@]}" -process writer tcpIn 1 x 2>"$dir/err"; [ $? -eq 1 ] || fail "refused: exit 1"
grep -q "connect" "$dir/err" || fail "connect text"
set -e

"$tool" --json -count 2 -timeout 5000 "${cfg[@]}" -process reader tcpIn >"$dir/tcp.out" 2>"$dir/tcp.err" &
pids+=($!)
for _ in $(seq 100); do
  python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 0.2).close()" 2>/dev/null && break
  sleep 0.05
done
# That probe connection closed without a message; the listener waits for the next sender.
"$tool" send -desc first "${cfg[@]}" -process writer tcpIn 7 "over tcp"
# A peer that claims a body of 4 GiB is cut off; the listener goes on.
python3 - "$port" <<'EOF'
import socket, struct, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
image = bytearray(176)
struct.pack_into("<I", image, 72, 0xFFFFFFFF)
s.sendall(bytes(image))
s.settimeout(5)
assert s.recv(1) == b""  # closed by the listener
EOF
"$tool" send -desc second "${cfg[@]}" -process writer tcpIn 8 "again"
wait "${pids[-1]}"
[ "$(wc -l <"$dir/tcp.out")" -eq 2 ] || fail "two JSON lines"
python3 - "$dir/tcp.out" <<'EOF' || fail "JSON content"
import json, sys
lines = [json.loads(l) for l in open(sys.argv[1])]
assert lines[0]["id"] == 7 and lines[0]["desc"] == "first" and lines[0]["body"] == "over tcp", lines[0]
assert lines[1]["id"] == 8 and lines[1]["body"] == "again", lines[1]
assert lines[0]["from"] == "writer" and lines[0]["to"] == "reader"
assert lines[0]["sender"] == "127.0.0.1", lines[0]
EOF
grep -q "out of frame" "$dir/tcp.err" || fail "garbage reported"
echo ok
