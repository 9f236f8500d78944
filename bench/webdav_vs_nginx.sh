#!/usr/bin/env bash
# Side-by-side WebDAV throughput of orvane and nginx (with its DAV modules)
# on 127.0.0.1, measured with wrk, plus orvane's resident memory with 10,000
# mounted 1 KiB blobs. Needs a release build (make release) and the packages
# nginx-light, libnginx-mod-http-dav-ext and wrk (installed when missing).
set -euo pipefail
cd "$(dirname "$0")/.."

ORVANE=${ORVANE:-./build/release/cmd/orvane/orvane}
DURATION=${DURATION:-10s}
NGINX_PORT=${NGINX_PORT:-18080}
ORVANE_PORT=${ORVANE_PORT:-18081}

need=()
for p in nginx-light libnginx-mod-http-dav-ext wrk; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  sudo=""; [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo apt-get update -qq && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${need[@]}"
fi
[ -x "$ORVANE" ] || { echo "build first: make release" >&2; exit 1; }

work=$(mktemp -d /dev/shm/orvane-bench-XXXXXX)
chmod 755 "$work"  # nginx workers run as an unprivileged user
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The same content for both: a 1 KiB blob and a directory of 100 small blobs.
mkdir -p "$work/www/dir100" "$work/nginx/logs"
head -c 1024 /dev/zero | tr '\0' 'x' > "$work/www/blob1k"
for i in $(seq 0 99); do echo "file $i" > "$work/www/dir100/f$i"; done
python3 - "$work" <<'PY'
import json, sys
work = sys.argv[1]
mounts = [{"path": "/blob1k", "kind": "blob", "data": "x" * 1024},
          {"path": "/dir100", "kind": "dir"}]
mounts += [{"path": f"/dir100/f{i}", "kind": "blob", "data": f"file {i}\n"} for i in range(100)]
json.dump({"mounts": mounts}, open(f"{work}/orvane.json", "w"))
many = [{"path": f"/m{i // 100}/b{i}", "kind": "blob", "data": "y" * 1024} for i in range(10000)]
json.dump({"mounts": many}, open(f"{work}/many.json", "w"))
PY

cat > "$work/nginx/nginx.conf" <<CONF
load_module /usr/lib/nginx/modules/ngx_http_dav_ext_module.so;
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log crit;
events { worker_connections 1024; }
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
pids+=($!)

wait_up() { for _ in $(seq 100); do curl -sf -o /dev/null "$1" && return 0; sleep 0.1; done; return 1; }
wait_up "http://127.0.0.1:$NGINX_PORT/blob1k"
wait_up "http://127.0.0.1:$ORVANE_PORT/blob1k"

cat > "$work/propfind.lua" <<'LUA'
wrk.method = "PROPFIND"
wrk.headers["Depth"] = "1"
LUA

rps() {  # url connections [script]
  local args=(-t2 -c"$2" -d"$DURATION" --latency)
  [ -n "${3:-}" ] && args+=(-s "$3")
  wrk "${args[@]}" "$1" | awk '/Requests\/sec/ {print $2}'
}

echo "GET 1 KiB blob, 64 connections ($DURATION each)"
get_nginx=$(rps "http://127.0.0.1:$NGINX_PORT/blob1k" 64)
get_orvane=$(rps "http://127.0.0.1:$ORVANE_PORT/blob1k" 64)
echo "PROPFIND Depth 1 of 100 blobs, 16 connections"
pf_nginx=$(rps "http://127.0.0.1:$NGINX_PORT/dir100/" 16 "$work/propfind.lua")
pf_orvane=$(rps "http://127.0.0.1:$ORVANE_PORT/dir100/" 16 "$work/propfind.lua")

# Resident memory with 10,000 mounted 1 KiB blobs.
"$ORVANE" webdav -addr "127.0.0.1:$((ORVANE_PORT + 1))" -config "$work/many.json" -log-level error &
many_pid=$!
pids+=($many_pid)
wait_up "http://127.0.0.1:$((ORVANE_PORT + 1))/m0/b0"
rss_kib=$(awk '/VmRSS/ {print $2}' "/proc/$many_pid/status")

ratio() { python3 -c "print(f'{float($1)/float($2):.2f}')"; }
printf '\n%-34s %12s %12s %8s\n' "benchmark" "orvane" "nginx" "ratio"
printf '%-34s %12s %12s %8s\n' "GET 1 KiB, 64 conns (req/s)" "$get_orvane" "$get_nginx" "$(ratio "$get_orvane" "$get_nginx")"
printf '%-34s %12s %12s %8s\n' "PROPFIND depth 1, 16 conns (req/s)" "$pf_orvane" "$pf_nginx" "$(ratio "$pf_orvane" "$pf_nginx")"
printf '%-34s %12s\n' "RSS, 10,000 x 1 KiB mounts (MiB)" "$((rss_kib / 1024))"
