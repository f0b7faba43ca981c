#!/usr/bin/env bash
# ipcdump on a shared-memory conduit: one process listens (it creates the segment), another sends
# once the segment is there; at the end nothing of the conduit is left under its key.
source "$(dirname "$0")/ipcdump_lib.sh" "$1"
key=$(python3 -c 'import random; print(random.randint(0x10000000, 0x7ffffff0))')
on_cleanup() {
  ipcrm -M "$key" 2>/dev/null || true
  ipcrm -S "$key" 2>/dev/null || true
}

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
# A refusal that would come back on every receive ends the listener with one line and status 1,
# instead of looping on it: a message larger than -maxlen stays queued in shared memory ...
start_reader() { # start_reader ERRFILE [options...]
  local err=$1
  shift
  timeout 20 "$tool" "$@" -timeout 5000 "${cfg[@]}" -process reader smIn >/dev/null 2>"$err" &
  pids+=($!)
}
wait_attached() {
  for _ in $(seq 100); do
    if ipcs -s | grep -qi "$(printf '0x%08x' "$key")"; then
      sleep 0.2 # the reader lays out the header right after making the semaphores
      return 0
    fi
    sleep 0.05
  done
  fail "the reader never made its segment"
}
stuck_exit() { # stuck_exit ERRFILE WHAT TEXT: the reader's status and its one line
  local rc=0
  wait "${pids[-1]}" || rc=$?
  [ "$rc" -eq 1 ] || fail "$2: exit $rc, 1 expected (124: still looping)"
  [ "$(wc -l <"$1")" -eq 1 ] || fail "$2: one line expected: $(head -c 600 "$1")"
  grep -q "would be every time: .*$3" "$1" || fail "$2 text: $(cat "$1")"
}
start_reader "$dir/big.err" -maxlen 16
wait_attached
"$tool" send "${cfg[@]}" -process writer smIn 9 'a body longer than sixteen bytes'
stuck_exit "$dir/big.err" "message over -maxlen" "body too big: exp:16 act:32"

# ... and a damaged segment header refuses every receive.
start_reader "$dir/hdr.err"
wait_attached
python3 - "$key" <<'EOF'
import ctypes, sys
libc = ctypes.CDLL(None, use_errno=True)
libc.shmat.restype = ctypes.c_void_p
key = int(sys.argv[1])
shm = libc.shmget(key, 0, 0)
addr = libc.shmat(shm, None, 0)
assert shm >= 0 and addr not in (None, ctypes.c_void_p(-1).value), ctypes.get_errno()
ctypes.c_uint32.from_address(addr + 512).value = 99   # totalNumBufs: 4 in the database
class SemBuf(ctypes.Structure):
    _fields_ = [("num", ctypes.c_ushort), ("op", ctypes.c_short), ("flg", ctypes.c_short)]
sem = libc.semget(key, 0, 0)
assert sem >= 0 and libc.semop(sem, ctypes.byref(SemBuf(1, 1, 0)), 1) == 0  # "one queued"
libc.shmdt(ctypes.c_void_p(addr))
EOF
stuck_exit "$dir/hdr.err" "damaged header" "corrupt shared memory header"
if ipcs -m | grep -qi "$(printf '0x%08x' "$key")"; then fail "segment left behind after a refusal"; fi

echo "ipcdump sm: all checks passed"
