#!/usr/bin/env bash
# Download of a 1 GiB file from a loopback server: download_mod_to_profile through the headless
# runner (body streamed to disk, one progress event per chunk, then the installation) against
# `curl -o`, in the same run. Also the runner's peak memory for 64 MiB and 1 GiB (it must not grow).
# BENCH_DIR picks the file system (default: the system's temporary folder).
set -euo pipefail
cd "$(dirname "$0")/.."
invoke=$(realpath "${FERNCOVE_INVOKE:-build/ferncove-invoke}")
size_mib=${DOWNLOAD_MIB:-1024}
work=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/ferncove-bench.XXXXXX")
server=
cleanup() { [ -n "$server" ] && kill "$server" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
export HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share"
unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY
mkdir -p "$XDG_DATA_HOME/Quillmoss" "$work/files" "$work/curl"
printf '{"active_profile_id":null,"profiles":[{"id":"p","name":"P","mods":[]}],"backend_url":"x"}' \
  >"$XDG_DATA_HOME/Quillmoss/state.json"

head -c $((size_mib << 20)) /dev/urandom >"$work/files/big.bin"
head -c $((64 << 20)) /dev/urandom >"$work/files/small.bin"
python3 bench/file_server.py "$work/files" >"$work/port" &
server=$!
while [ ! -s "$work/port" ]; do sleep 0.05; done
base="http://127.0.0.1:$(head -1 "$work/port")"
# A download must be the file listed: the record carries the file's own hash.
args() { printf '{"profileId":"p","url":"%s/%s","fileName":"mod.bin","modRef":{"name":"M","version":"1","hash":"%s","file_name":"mod.bin"}}' "$base" "$1" "$(sha256sum "$work/files/$1" | cut -d' ' -f1)" >"$work/$1.json"; }
args big.bin
args small.bin

hyperfine -N --warmup 1 --runs 5 --export-json "$work/h.json" \
  -n ferncove "$invoke download_mod_to_profile @$work/big.bin.json" \
  -n "curl -o" "curl -s -o $work/curl/big.bin $base/big.bin" >/dev/null
cmp -s "$work/files/big.bin" "$XDG_DATA_HOME/Quillmoss/profiles/p/Mods/mod.bin" || { echo "downloaded file differs" >&2; exit 1; }
events=$("$invoke" download_mod_to_profile "@$work/big.bin.json" | grep -c '^event download-progress')

python3 - "$work/h.json" "$size_mib" "$events" <<'PY'
import json, sys
res = {r["command"]: r["median"] for r in json.load(open(sys.argv[1]))["results"]}
mib = int(sys.argv[2])
for name, t in res.items():
    print(f"download  {name:<10} {mib} MiB  median {t:6.3f} s  {mib / t:8.0f} MiB/s")
print(f"download  throughput ferncove / curl -o = {res['curl -o'] / res['ferncove']:.2f}x  (goal >= 0.9x); "
      f"{sys.argv[3]} progress events")
PY
for f in small big; do
  rss=$( { /usr/bin/time -f '%M' "$invoke" download_mod_to_profile "@$work/$f.bin.json" >/dev/null; } 2>&1 | tail -1)
  echo "download  peak memory, $f.bin: ${rss} KiB"
done
