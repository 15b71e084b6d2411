#!/usr/bin/env bash
# SHA-256 of a 2 GiB file: compute_file_hash through the headless runner against
# `openssl dgst -sha256` and `sha256sum`, in the same run (file in the page cache for all three),
# and the runner's peak memory for 64 MiB and 2 GiB (it must not grow with the file).
# BENCH_DIR picks the file system (default: the system's temporary folder).
set -euo pipefail
cd "$(dirname "$0")/.."
invoke=$(realpath "${FERNCOVE_INVOKE:-build/ferncove-invoke}")
size_mib=${HASH_MIB:-2048}
work=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/ferncove-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

head -c $((size_mib << 20)) /dev/urandom >"$work/big"
head -c $((64 << 20)) /dev/urandom >"$work/small"
for f in big small; do printf '{"path":"%s"}' "$work/$f" >"$work/$f.json"; done
ours=$("$invoke" compute_file_hash "@$work/big.json" | sed -n 's/^ok "\(.*\)"$/\1/p')
theirs=$(sha256sum "$work/big" | cut -d' ' -f1)
[ "$ours" = "$theirs" ] || { echo "hash differs: $ours vs $theirs" >&2; exit 1; }

hyperfine -N --warmup 1 --runs 5 --export-json "$work/h.json" \
  -n ferncove "$invoke compute_file_hash @$work/big.json" \
  -n "openssl dgst -sha256" "openssl dgst -sha256 $work/big" \
  -n sha256sum "sha256sum $work/big" >/dev/null

python3 - "$work/h.json" "$size_mib" <<'PY'
import json, sys
res = {r["command"]: r["median"] for r in json.load(open(sys.argv[1]))["results"]}
mib = int(sys.argv[2])
for name, t in res.items():
    print(f"hash  {name:<22} {mib} MiB  median {t:6.3f} s  {mib / t:7.0f} MiB/s")
print(f"hash  ferncove / openssl dgst = {res['ferncove'] / res['openssl dgst -sha256']:.2f}x time  (goal <= 1.1x)")
print(f"hash  ferncove / sha256sum    = {res['ferncove'] / res['sha256sum']:.2f}x time  (goal < 1x)")
PY
for f in small big; do
  rss=$( { /usr/bin/time -f '%M' "$invoke" compute_file_hash "@$work/$f.json" >/dev/null; } 2>&1 | tail -1)
  echo "hash  peak memory, $f: ${rss} KiB"
done
