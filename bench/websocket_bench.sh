#!/usr/bin/env bash
# WebSocket benchmark on 127.0.0.1, medians of RUNS runs:
# - "read" of a 1 KiB blob over orvane's WebSocket at 1, 64 and 256
#   connections, side by side with a WebDAV GET of the same blob through
#   `orvane webdav` and with round trips to an echo server on the Node.js
#   "ws" package (installed with npm under bench/.node, git-ignored);
# - event fan-out: 100 subscribers of "/" and one writer changing a blob as
#   fast as it can, against the same writer without subscribers;
# - orvane's resident memory with 10,000 idle WebSocket connections.
# Needs a release build (make release), which builds the load client
# (websocket_load.cpp), and npm. On a small machine keep DURATION short: the
# load client and the servers share its cores.
set -euo pipefail
cd "$(dirname "$0")/.."

ORVANE=${ORVANE:-./build/release/cmd/orvane/orvane}
LOAD=${LOAD:-./build/release/bench/websocket_load}
DURATION=${DURATION:-5}
RUNS=${RUNS:-3}
WS_PORT=${WS_PORT:-18181}
DAV_PORT=${DAV_PORT:-18180}
ECHO_PORT=${ECHO_PORT:-18182}
IDLE=${IDLE:-10000}

[ -x "$ORVANE" ] && [ -x "$LOAD" ] || { echo "build first: make release" >&2; exit 1; }
command -v npm >/dev/null || { echo "npm is needed for the echo server" >&2; exit 1; }
ulimit -n "$(ulimit -Hn)"

node_dir=bench/.node
if [ ! -d "$node_dir/node_modules/ws" ]; then
  mkdir -p "$node_dir"
  npm install --silent --no-audit --no-fund --prefix "$node_dir" ws >/dev/null
fi

work=$(mktemp -d /dev/shm/orvane-wsbench-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

load=$LOAD

python3 - "$work" <<'PY'
import json, sys
work = sys.argv[1]
json.dump({"mounts": [{"path": "/blob1k", "kind": "blob", "data": "x" * 1024},
                      {"path": "/w", "kind": "blob", "data": "x"}]},
          open(f"{work}/orvane.json", "w"))
PY

cat > "$work/echo.js" <<'JS'
const { WebSocketServer } = require(process.argv[3] + '/node_modules/ws');
const wss = new WebSocketServer({ port: Number(process.argv[2]), host: '127.0.0.1' });
wss.on('connection', (ws) => ws.on('message', (data, isBinary) => ws.send(data, { binary: isBinary })));
JS

waitPort() {
  for _ in $(seq 100); do
    (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  exit 1
}

"$ORVANE" websocket -addr 127.0.0.1:$WS_PORT -config "$work/orvane.json" -log-level error & pids+=($!)
ws_pid=$!
"$ORVANE" webdav -addr 127.0.0.1:$DAV_PORT -config "$work/orvane.json" -log-level error & pids+=($!)
node "$work/echo.js" $ECHO_PORT "$PWD/$node_dir" & pids+=($!)
waitPort $WS_PORT; waitPort $DAV_PORT; waitPort $ECHO_PORT

read_msg='{"op":"read","path":"/blob1k"}'
# The echo server answers the same bytes orvane's reply to the read has.
echo_msg=$(printf '{"op":"read","path":"/blob1k","data":"%s"}' "$(head -c 1024 /dev/zero | tr '\0' x)")

# Median of RUNS runs of one measurement; prints the median run's JSON.
median() {
  local key=$1; shift
  for _ in $(seq "$RUNS"); do "$@"; done | python3 -c '
import json, sys
key = sys.argv[1]
runs = sorted((json.loads(l) for l in sys.stdin if l.startswith("{")), key=lambda r: r[key])
print(json.dumps(runs[len(runs) // 2]))' "$key"
}

echo "== $(nproc) cores, shared by the load client and the servers; runs of ${DURATION}s"
echo "== read of a 1 KiB blob: ops/s and latency (us), median of $RUNS runs of ${DURATION}s"
printf '%-6s %-28s %-28s %-28s %s\n' conns "websocket read" "webdav GET" "ws echo (node)" "ws/webdav ws/echo"
for c in 1 64 256; do
  ws=$(median ops_per_s "$load" ws 127.0.0.1 $WS_PORT $c $DURATION "$read_msg")
  dav=$(median ops_per_s "$load" http 127.0.0.1 $DAV_PORT $c $DURATION /blob1k)
  echo_=$(median ops_per_s "$load" ws 127.0.0.1 $ECHO_PORT $c $DURATION "$echo_msg")
  python3 -c '
import json, sys
c, ws, dav, echo = sys.argv[1], *map(json.loads, sys.argv[2:])
fmt = lambda r: "%8.0f p50 %6.0f p99 %6.0f" % (r["ops_per_s"], r["p50_us"], r["p99_us"])
print("%-6s %-28s %-28s %-28s %.2f      %.2f" % (c, fmt(ws), fmt(dav), fmt(echo),
      ws["ops_per_s"] / dav["ops_per_s"], ws["ops_per_s"] / echo["ops_per_s"]))' "$c" "$ws" "$dav" "$echo_"
done

echo "== event fan-out: 100 subscribers of \"/\", one writer of /w, median of $RUNS runs"
with=$(median ops_per_s "$load" fanout 127.0.0.1 $WS_PORT 100 $DURATION /w)
without=$(median ops_per_s "$load" fanout 127.0.0.1 $WS_PORT 0 $DURATION /w)
python3 -c '
import json, sys
w, wo = map(json.loads, sys.argv[1:])
print("writer alone:          %8.0f writes/s" % wo["ops_per_s"])
print("writer, 100 listening: %8.0f writes/s (%.1f%% less), %8.0f events delivered/s" % (
    w["ops_per_s"], 100 * (1 - w["ops_per_s"] / wo["ops_per_s"]), w["events_per_s"]))' "$with" "$without"

echo "== resident memory with $IDLE idle WebSocket connections"
rss() { awk '/VmRSS/ {print $2}' /proc/"$ws_pid"/status; }
before=$(rss)
"$load" idle 127.0.0.1 $WS_PORT "$IDLE" 5 > "$work/idle.out" &
idle_pid=$!
for _ in $(seq 600); do grep -q connections "$work/idle.out" 2>/dev/null && break; sleep 0.1; done
sleep 1
during=$(rss)
wait $idle_pid || true
python3 -c '
import sys
b, d, n = map(int, sys.argv[1:])
print("before %d KiB, with %d idle connections %d KiB: %.1f KiB per connection" % (b, n, d, (d - b) / n))' "$before" "$during" "$IDLE"
