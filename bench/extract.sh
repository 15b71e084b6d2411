#!/usr/bin/env bash
# Unpacking a mod archive of about 5,000 entries / 500 MiB (made by `zip`), against `unzip -q`
# (Info-ZIP) and `bsdtar -xf`, in the same run. Ours runs through the headless runner as the page
# would: download_mod_to_profile from a loopback server under an archive name (download + unpack).
# The same download under a plain name is timed too, so the unpacking alone is the difference.
# BENCH_DIR picks the file system (default: the system's temporary folder).
set -euo pipefail
cd "$(dirname "$0")/.."
invoke=$(realpath "${FERNCOVE_INVOKE:-build/ferncove-invoke}")
work=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/ferncove-bench.XXXXXX")
server=
cleanup() { [ -n "$server" ] && kill "$server" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
export HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share"
unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY
mods="$XDG_DATA_HOME/Quillmoss/profiles/p/Mods"
mkdir -p "$XDG_DATA_HOME/Quillmoss" "$work/files"
printf '{"active_profile_id":null,"profiles":[{"id":"p","name":"P","mods":[]}],"backend_url":"x"}' \
  >"$XDG_DATA_HOME/Quillmoss/state.json"

# 5,000 files in 250 folders, 100 KiB on average, half random and half text-like bytes.
python3 - "$work/src" <<'PY'
import os, random, sys
root = sys.argv[1]
rnd = random.Random(7)
words = [bytes(rnd.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rnd.randint(2, 9))) for _ in range(2000)]
text = b" ".join(rnd.choice(words) for _ in range(400_000))
for i in range(5000):
    folder = os.path.join(root, "Mod", f"part{i % 250:03d}")
    os.makedirs(folder, exist_ok=True)
    size = rnd.randint(4 << 10, 196 << 10)
    if i % 2:
        data = rnd.randbytes(size)
    else:
        start = rnd.randrange(len(text) - size)
        data = text[start:start + size]
    with open(os.path.join(folder, f"file{i:04d}.dat"), "wb") as f:
        f.write(data)
PY
(cd "$work/src" && zip -q -r "$work/files/mod.zip" Mod)
entries=$(unzip -Z1 "$work/files/mod.zip" | wc -l)
echo "extract  archive: $entries entries, $(du -sm "$work/src" | cut -f1) MiB unpacked, $(($(stat -c %s "$work/files/mod.zip") >> 20)) MiB packed"
rm -rf "$work/src"

python3 bench/file_server.py "$work/files" >"$work/port" &
server=$!
while [ ! -s "$work/port" ]; do sleep 0.05; done
base="http://127.0.0.1:$(head -1 "$work/port")"
ln "$work/files/mod.zip" "$work/files/mod.bin"
# A download must be the file listed: the record carries the file's own hash.
args() { printf '{"profileId":"p","url":"%s/%s","fileName":"%s","modRef":{"name":"M","version":"1","hash":"%s","file_name":"%s"}}' "$base" "$1" "$1" "$(sha256sum "$work/files/$1" | cut -d' ' -f1)" "$1" >"$work/$1.json"; }
args mod.zip
args mod.bin

hyperfine -N --warmup 1 --runs 5 --export-json "$work/h.json" \
  --prepare "rm -rf $work/out $mods/mod.zip_extracted" \
  -n "ferncove (download + unpack)" "$invoke download_mod_to_profile @$work/mod.zip.json" \
  -n "ferncove (download only)" "$invoke download_mod_to_profile @$work/mod.bin.json" \
  -n "unzip -q" "unzip -q $work/files/mod.zip -d $work/out" \
  -n "bsdtar -xf" "sh -c 'mkdir -p $work/out && exec bsdtar -xf $work/files/mod.zip -C $work/out'" \
  >/dev/null
"$invoke" download_mod_to_profile "@$work/mod.zip.json" >/dev/null
[ "$(find "$mods/mod.zip_extracted" -type f | wc -l)" -eq 5000 ] || { echo "unpacked tree is incomplete" >&2; exit 1; }

python3 - "$work/h.json" <<'PY'
import json, sys
res = {r["command"]: r["median"] for r in json.load(open(sys.argv[1]))["results"]}
for name, t in res.items():
    print(f"extract  {name:<30} median {t:6.3f} s")
ours = res["ferncove (download + unpack)"] - res["ferncove (download only)"]
print(f"extract  ferncove unpacking alone (difference)  {ours:6.3f} s")
for peer in ("unzip -q", "bsdtar -xf"):
    print(f"extract  ferncove / {peer:<10} = {ours / res[peer]:.2f}x time  (goal <= 1.2x)")
PY
