#!/usr/bin/env bash
# Side-by-side WebDAV throughput of orvane and nginx (with its DAV modules)
# on 127.0.0.1, measured with wrk (median of RUNS runs each), plus orvane's
# resident memory with 10,000 and 100,000 mounted 1 KiB blobs and with 1,000
# and 2,000 idle connections, and its context switches and system calls per
# GET.
# Needs a release build (make release) and the packages nginx-light,
# libnginx-mod-http-dav-ext, wrk and strace (installed when missing).
set -euo pipefail
cd "$(dirname "$0")/.."

ORVANE=${ORVANE:-./build/release/cmd/orvane/orvane}
DURATION=${DURATION:-10s}
RUNS=${RUNS:-3}
NGINX_PORT=${NGINX_PORT:-18080}
ORVANE_PORT=${ORVANE_PORT:-18081}

need=()
for p in nginx-light libnginx-mod-http-dav-ext wrk strace; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  sudo=""; [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo apt-get update -qq && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${need[@]}"
fi
[ -x "$ORVANE" ] || { echo "build first: make release" >&2; exit 1; }
ulimit -n "$(ulimit -Hn)"  # 1,000 connections and more, on both ends

work=$(mktemp -d /dev/shm/orvane-bench-XXXXXX)
chmod 755 "$work"  # nginx workers run as an unprivileged user
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The same content for both: 1 KiB and 1 MiB blobs and directories of 100,
# 1,000 and 10,000 small blobs.
mkdir -p "$work/www" "$work/nginx/logs"
head -c 1024 /dev/zero | tr '\0' 'x' > "$work/www/blob1k"
head -c 1048576 /dev/zero | tr '\0' 'x' > "$work/www/blob1m"
python3 - "$work" <<'PY'
import json, os, sys
work = sys.argv[1]
mounts = [{"path": "/blob1k", "kind": "blob", "data": "x" * 1024},
          {"path": "/blob1m", "kind": "blob", "data": "x" * 1048576}]
for n in (100, 1000, 10000):
    d = f"{work}/www/dir{n}"
    os.makedirs(d, exist_ok=True)
    os.chmod(d, 0o755)
    mounts.append({"path": f"/dir{n}", "kind": "dir"})
    for i in range(n):
        with open(f"{d}/f{i}", "w") as f:
            f.write(f"file {i}\n")
        os.chmod(f"{d}/f{i}", 0o644)
        mounts.append({"path": f"/dir{n}/f{i}", "kind": "blob", "data": f"file {i}\n"})
limits = {"maxMounts": 200000}  # more than the default 10,000
json.dump({"limits": limits, "mounts": mounts}, open(f"{work}/orvane.json", "w"))
for total, name in ((10000, "many"), (100000, "lots")):
    many = [{"path": f"/m{i // 100}/b{i}", "kind": "blob", "data": "y" * 1024} for i in range(total)]
    json.dump({"limits": limits, "mounts": many}, open(f"{work}/{name}.json", "w"))
PY
chmod 755 "$work/www"
chmod 644 "$work"/www/blob*

cat > "$work/nginx/nginx.conf" <<CONF
load_module /usr/lib/nginx/modules/ngx_http_dav_ext_module.so;
worker_processes auto;
worker_rlimit_nofile 8192;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log crit;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $work/www;
    dav_methods PUT DELETE MKCOL COPY MOVE;
    dav_ext_methods PROPFIND OPTIONS;
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
pids+=($!)
"$ORVANE" webdav -addr "127.0.0.1:$ORVANE_PORT" -config "$work/orvane.json" -log-level error &
orvane_pid=$!
pids+=($orvane_pid)

wait_up() { for _ in $(seq 100); do curl -sf -o /dev/null "$1" && return 0; sleep 0.1; done; return 1; }
wait_up "http://127.0.0.1:$NGINX_PORT/blob1k"
wait_up "http://127.0.0.1:$ORVANE_PORT/blob1k"

cat > "$work/propfind.lua" <<'LUA'
wrk.method = "PROPFIND"
wrk.headers["Depth"] = "1"
LUA

wrk_run() {  # url connections [script] -> "req/s p99"
  local args=(-t2 -c"$2" -d"$DURATION" --latency)
  [ -n "${3:-}" ] && args+=(-s "$3")
  wrk "${args[@]}" "$1" | awk '/Requests\/sec/ {rps=$2} / 99%/ {p99=$2} END {print rps, p99}'
}
median_run() {  # url connections [script] -> "req/s p99" of the median run by req/s
  local runs=()
  for _ in $(seq "$RUNS"); do runs+=("$(wrk_run "$@")"); done
  printf '%s\n' "${runs[@]}" | sort -n -k1 | sed -n "$(((RUNS + 1) / 2))p"
}

declare -A result
bench() {  # name path connections [script]
  echo "$1 ($RUNS x $DURATION)" >&2
  result["$1 nginx"]=$(median_run "http://127.0.0.1:$NGINX_PORT$2" "$3" "${4:-}")
  result["$1 orvane"]=$(median_run "http://127.0.0.1:$ORVANE_PORT$2" "$3" "${4:-}")
}
bench "GET 1 KiB, 64 conns" /blob1k 64
bench "GET 1 KiB, 1,000 conns" /blob1k 1000
bench "GET 1 MiB, 64 conns" /blob1m 64
bench "PROPFIND depth 1, 16 conns" /dir100/ 16 "$work/propfind.lua"
bench "PROPFIND 1,000 children, 4 conns" /dir1000/ 4 "$work/propfind.lua"
bench "PROPFIND 10,000 children, 4 conns" /dir10000/ 4 "$work/propfind.lua"

# Context switches (perf stat, which counts threads that have ended too) and
# system calls (strace) per GET 1 KiB of orvane.
requests() { wrk -t2 -c64 -d"$1" "http://127.0.0.1:$ORVANE_PORT/blob1k" | awk '/requests in/ {print $1}'; }
cs_per_get="n/a"
if perf stat -e context-switches -x, -o /dev/null -- true 2>/dev/null; then
  perf stat -e context-switches -x, -p "$orvane_pid" -o "$work/perf.txt" &
  perf_pid=$!
  sleep 0.5
  n=$(requests 5s)
  kill -INT "$perf_pid"; wait "$perf_pid" 2>/dev/null || true
  switches=$(awk -F, '/context-switches/ {print $1}' "$work/perf.txt")
  cs_per_get=$(python3 -c "print(f'{$switches / $n:.3f}')")
fi
strace -c -f -q -p "$orvane_pid" -o "$work/strace.txt" &
strace_pid=$!
sleep 1
n=$(requests 3s)
kill -INT "$strace_pid"; wait "$strace_pid" 2>/dev/null || true
calls=$(awk '/^100.00|total/ {print $4}' "$work/strace.txt" | tail -1)
sc_per_get=$(python3 -c "print(f'{$calls / $n:.2f}')")

# Resident memory and threads with idle keep-alive connections.
idle_stats() {  # connections -> "RSS-MiB threads"
  python3 - "$ORVANE_PORT" "$1" "$orvane_pid" <<'PY'
import socket, sys, time
port, n, pid = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
conns = []
for _ in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /blob1k HTTP/1.1\r\nHost: b\r\n\r\n")
    conns.append(s)
for s in conns:
    got = b""
    while b"x" * 1024 not in got:
        got += s.recv(65536)
time.sleep(0.5)
status = dict(l.split(":", 1) for l in open(f"/proc/{pid}/status"))
print(int(status["VmRSS"].split()[0]) // 1024, status["Threads"].strip())
for s in conns:
    s.close()
PY
}
read -r rss_base threads_base < <(idle_stats 1)
read -r rss_1k threads_1k < <(idle_stats 1000)
read -r rss_2k threads_2k < <(idle_stats 2000)

# Resident memory with 10,000 and 100,000 mounted 1 KiB blobs.
mounts_rss() {  # config -> RSS in MiB
  "$ORVANE" webdav -addr "127.0.0.1:$((ORVANE_PORT + 1))" -config "$1" -log-level error &
  local pid=$!
  pids+=($pid)
  wait_up "http://127.0.0.1:$((ORVANE_PORT + 1))/m0/b0"
  echo $(($(awk '/VmRSS/ {print $2}' "/proc/$pid/status") / 1024))
  kill "$pid"; wait "$pid" 2>/dev/null || true
}
rss_10k=$(mounts_rss "$work/many.json")
rss_100k=$(mounts_rss "$work/lots.json")

ratio() { python3 -c "print(f'{float($1)/float($2):.2f}')"; }
printf '\n%-34s %12s %12s %8s %10s %10s\n' "benchmark (median)" "orvane" "nginx" "ratio" "p99 orv" "p99 ngx"
for name in "GET 1 KiB, 64 conns" "GET 1 KiB, 1,000 conns" "GET 1 MiB, 64 conns" \
  "PROPFIND depth 1, 16 conns" "PROPFIND 1,000 children, 4 conns" "PROPFIND 10,000 children, 4 conns"; do
  read -r o_rps o_p99 <<<"${result["$name orvane"]}"
  read -r n_rps n_p99 <<<"${result["$name nginx"]}"
  printf '%-34s %12s %12s %8s %10s %10s\n' "$name (req/s)" "$o_rps" "$n_rps" "$(ratio "$o_rps" "$n_rps")" "$o_p99" "$n_p99"
done
printf '%-34s %12s\n' "context switches per GET" "$cs_per_get"
printf '%-34s %12s\n' "system calls per GET (strace)" "$sc_per_get"
printf '%-34s %12s %12s\n' "idle conns: RSS MiB / threads" "" ""
printf '%-34s %12s %12s\n' "  1" "$rss_base" "$threads_base"
printf '%-34s %12s %12s\n' "  1,000" "$rss_1k" "$threads_1k"
printf '%-34s %12s %12s\n' "  2,000" "$rss_2k" "$threads_2k"
printf '%-34s %12s\n' "RSS, 10,000 x 1 KiB mounts (MiB)" "$rss_10k"
printf '%-34s %12s\n' "RSS, 100,000 x 1 KiB mounts (MiB)" "$rss_100k"
