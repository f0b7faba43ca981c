# What the ipcdump test scripts share: the tool's path ($tool, their first argument), a fresh
# folder ($dir), the background processes to stop at the end ($pids), fail, and a free port.
# A script sourcing this may define on_cleanup to remove more at the end.
set -euo pipefail
tool=$1
dir=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  if declare -F on_cleanup >/dev/null; then on_cleanup; fi
  rm -rf "$dir"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# free_port tcp|udp: a port of 127.0.0.1 that the kernel gave out and took back just now.
free_port() {
  local kind=SOCK_STREAM
  [ "$1" = udp ] && kind=SOCK_DGRAM
  python3 -c "import socket; s=socket.socket(socket.AF_INET, socket.$kind); s.bind(('127.0.0.1', 0)); print(s.getsockname()[1])"
}
