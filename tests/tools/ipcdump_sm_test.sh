#!/usr/bin/env bash
# ipcdump on a shared-memory conduit: one process listens (it creates the segment), another sends
# once the segment is there; at the end nothing of the conduit is left under its key.
set -euo pipefail
tool=$1
dir=$(mktemp -d)
pids=()
key=$(python3 -c 'import random; print(random.randint(0x10000000, 0x7ffffff0))')
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  ipcrm -M "$key" 2>/dev/null || true
  ipcrm -S "$key" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cat >"$dir/station.cfg" <<EOF
[IPC/conduit0]
name="smIn"
input="reader"
type="sm"
direction="uni"
key=%d :$key;
bufSize=%d :512;
bufNum=%d :4;
output=%s :writer;

EOF
cfg=(-config "$dir/station.cfg")

# Sending before the reader has made the segment fails with one line.
set +e
"$tool" send "${cfg[@]}" -process writer smIn 1 early 2>"$dir/err"; [ $? -eq 1 ] || fail "early send: exit 1"
grep -q "shmget: No such file or directory" "$dir/err" || fail "early send text"
set -e

"$tool" --json -count 2 -timeout 5000 "${cfg[@]}" -process reader smIn >"$dir/sm.out" &
pids+=($!)
sent=0
for _ in $(seq 100); do
  if "$tool" send -desc first "${cfg[@]}" -process writer smIn 7 'over shared memory' 2>/dev/null; then
    sent=1
    break
  fi
  sleep 0.05
done
[ "$sent" -eq 1 ] || fail "the writer never attached"
"$tool" send "${cfg[@]}" -process writer smIn 0x80000001 $'tab\there'
wait "${pids[-1]}"
python3 - "$dir/sm.out" <<'EOF'
import json, sys
lines = open(sys.argv[1], encoding="utf-8").read().splitlines()
assert len(lines) == 2, lines
a, b = (json.loads(l) for l in lines)
assert a["id"] == 7 and a["desc"] == "first" and a["body"] == "over shared memory", a
assert a["from"] == "writer" and a["to"] == "reader", a
assert b["id"] == 0x80000001 and b["body"] == "tab\there", b
EOF
# The reader's close removed the segment and the semaphore set.
if ipcs -m | grep -qi "$(printf '0x%08x' "$key")"; then fail "segment left behind"; fi
if ipcs -s | grep -qi "$(printf '0x%08x' "$key")"; then fail "semaphores left behind"; fi
echo "ipcdump sm: all checks passed"
