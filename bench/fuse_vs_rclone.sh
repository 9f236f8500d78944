#!/usr/bin/env bash
# Side-by-side file access through orvane's FUSE mount, an `rclone mount` of
# a local tmpfs directory (a common FUSE server) and that tmpfs directory
# itself (the physical limit), all holding the same files:
#   - sequential read of a 64 MiB file (MB/s; the file's page cache is
#     dropped before each run),
#   - stat of every file in a tree of 10,000 files (files/s; the kernel's
#     one-second attribute caches of both FUSE servers expire between runs),
#   - create, write 4 KiB and close 1,000 new files (files/s).
# Each figure is the median of RUNS runs. orvane serves the tree from a
# second process: a filesystem holds at most 10,000 mounts by default. Needs a release build (make
# release), runs as root with /dev/fuse, and installs rclone when missing.
set -euo pipefail
cd "$(dirname "$0")/.."

ORVANE=${ORVANE:-./build/release/cmd/orvane/orvane}
RUNS=${RUNS:-3}

if ! command -v rclone >/dev/null; then
  sudo=""; [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo apt-get update -qq && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends rclone fuse3
fi
[ -x "$ORVANE" ] || { echo "build first: make release" >&2; exit 1; }
[ -w /dev/fuse ] || { echo "/dev/fuse is missing: no FUSE benchmark here" >&2; exit 1; }

work=$(mktemp -d /dev/shm/orvane-fuse-bench-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for m in "$work/orvane" "$work/orvane-tree" "$work/rclone"; do
    mountpoint -q "$m" 2>/dev/null && umount -l "$m"
  done
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/src" "$work/orvane" "$work/orvane-tree" "$work/rclone"
python3 - "$work" <<'PY'
import json, os, sys
work = sys.argv[1]
src = f"{work}/src"
big = (b"orvane fuse benchmark " * 4)[:64] * (1 << 20)  # 64 MiB of text
open(f"{src}/big", "wb").write(big)
files = [{"path": "/big", "kind": "blob", "mode": "0644", "data": big.decode()},
         {"path": "/new", "kind": "dir", "mode": "0777"}]
os.makedirs(f"{src}/new")
tree = []  # its directories are implied by the files
for d in range(100):
    os.makedirs(f"{src}/tree/d{d:02}")
    for f in range(100):
        name = f"tree/d{d:02}/f{d * 100 + f:05}"
        open(f"{src}/{name}", "w").write("x" * 100)
        tree.append({"path": "/" + name, "kind": "blob", "mode": "0644", "data": "x" * 100})
json.dump({"skillsRoot": f"{work}/skills", "mounts": files}, open(f"{work}/orvane.json", "w"))
json.dump({"skillsRoot": f"{work}/skills", "mounts": tree}, open(f"{work}/orvane-tree.json", "w"))
PY

"$ORVANE" fuse -config "$work/orvane.json" -mountpoint "$work/orvane" -log-level warn \
  2>"$work/orvane.log" & pids+=($!)
"$ORVANE" fuse -config "$work/orvane-tree.json" -mountpoint "$work/orvane-tree" -log-level warn \
  2>"$work/orvane-tree.log" & pids+=($!)
rclone mount "$work/src" "$work/rclone" 2>"$work/rclone.log" & pids+=($!)
for m in orvane orvane-tree rclone; do
  for _ in $(seq 100); do mountpoint -q "$work/$m" && break; sleep 0.1; done
  mountpoint -q "$work/$m" || { echo "$m did not mount" >&2; cat "$work/$m.log" >&2; exit 1; }
done

python3 - "$work" "$RUNS" <<'PY'
import os, statistics, sys, time
work, runs = sys.argv[1], int(sys.argv[2])
roots = {"orvane": f"{work}/orvane", "rclone": f"{work}/rclone", "tmpfs": f"{work}/src"}

def read_big(root, run):
    path = f"{root}/big"
    fd = os.open(path, os.O_RDONLY)
    os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    os.close(fd)
    start = time.perf_counter()
    fd = os.open(path, os.O_RDONLY)
    total = 0
    while chunk := os.read(fd, 1 << 20):
        total += len(chunk)
    os.close(fd)
    assert total == 64 << 20, total
    return total / 1e6 / (time.perf_counter() - start)

def stat_tree(root, run):
    if root == roots["orvane"]:
        root = f"{work}/orvane-tree"
    time.sleep(1.5)  # both FUSE servers let the kernel keep attributes for 1 s
    start = time.perf_counter()
    n = 0
    for d in range(100):
        for f in range(100):
            os.lstat(f"{root}/tree/d{d:02}/f{d * 100 + f:05}")
            n += 1
    return n / (time.perf_counter() - start)

def create_files(root, run):
    target = f"{root}/new/{os.path.basename(root)}-run{run}"  # rclone serves src too
    os.mkdir(target)
    data = b"y" * 4096
    start = time.perf_counter()
    for i in range(1000):
        fd = os.open(f"{target}/f{i}", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        os.write(fd, data)
        os.close(fd)
    return 1000 / (time.perf_counter() - start)

tests = [("sequential read of 64 MiB", "MB/s", read_big),
         ("stat of 10,000 files", "files/s", stat_tree),
         ("create+write 4 KiB+close of 1,000 files", "files/s", create_files)]
print(f"{'benchmark':42} {'unit':8} {'orvane':>10} {'rclone':>10} {'tmpfs':>10} {'vs rclone':>10} {'of tmpfs':>9}")
for name, unit, fn in tests:
    med = {}
    for label, root in roots.items():
        med[label] = statistics.median(fn(root, run) for run in range(runs))
    print(f"{name:42} {unit:8} {med['orvane']:10.0f} {med['rclone']:10.0f} {med['tmpfs']:10.0f} "
          f"{med['orvane'] / med['rclone']:9.2f}x {med['orvane'] / med['tmpfs']:8.1%}")
PY
