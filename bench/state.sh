#!/usr/bin/env bash
# State file load and save with 1,000 profiles x 50 mods (about 13 MB of JSON) through the headless
# runner, each against what a short Python script does with the same file, for scale:
# load_profiles (read + strict parse) against json.load; save_state_cmd (argument decode + write +
# fsync + rename) and rename_profile (load + save) against the same steps in Python.
# BENCH_RUNS sets the pairs.
set -euo pipefail
cd "$(dirname "$0")/.."
invoke=$(realpath "${FERNCOVE_INVOKE:-build/ferncove-invoke}")
work=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/ferncove-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share"
state="$XDG_DATA_HOME/Quillmoss/state.json"
mkdir -p "$(dirname "$state")"

python3 - "$state" "$work/args.json" <<'PY'
import json, sys, uuid, hashlib
profiles = []
for p in range(1000):
    mods = [{"name": f"Mod {p}-{m}", "version": "1.0.%d" % m,
             "hash": hashlib.sha256(f"{p}-{m}".encode()).hexdigest(),
             "file_name": f"mod-{p}-{m}.zip_extracted"} for m in range(50)]
    profiles.append({"id": str(uuid.UUID(int=p + 1, version=4)), "name": f"Profile {p}", "mods": mods})
state = {"active_profile_id": None, "profiles": profiles, "backend_url": "http://localhost:5000"}
open(sys.argv[1], "w").write(json.dumps(state, indent=2, ensure_ascii=False))
open(sys.argv[2], "w").write(json.dumps({"state": state}))
PY
first=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["profiles"][0]["id"])' "$state")
printf '{"profileId":"%s","newName":"Renamed"}' "$first" >"$work/rename.json"
# The Python side of each pair: the same steps on the same files.
cat >"$work/peer.py" <<'PY'
import json, os, sys
mode, path = sys.argv[1], sys.argv[2]
def save(state):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(state, f, indent=2, ensure_ascii=False)
        f.flush()
        os.fsync(f.fileno())
    os.rename(tmp, path)
if mode == "load":
    json.load(open(path))
elif mode == "save":
    save(json.load(open(sys.argv[3]))["state"])
else:
    state = json.load(open(path))
    next(p for p in state["profiles"] if p["id"] == sys.argv[3])["name"] = "Renamed"
    save(state)
PY
echo "state: state.json of $(stat -c %s "$state") bytes"
pair() { python3 bench/lib/pairs.py --runs "${BENCH_RUNS:-7}" "$@"; }
pair --what "state file, 1,000 profiles x 50 mods: \`load_profiles\`" \
  --goal "for scale" --a ferncove "$invoke load_profiles" --b "python3 json.load" "python3 $work/peer.py load $state"
pair --what "the same: \`save_state_cmd\` (whole state as the argument)" \
  --goal "for scale" --a ferncove "$invoke save_state_cmd @$work/args.json" --b "python3 json + fsync + rename" "python3 $work/peer.py save $state $work/args.json"
pair --what "the same: \`rename_profile\` (load + save)" \
  --goal "for scale" --a ferncove "$invoke rename_profile @$work/rename.json" --b "python3 load + save" "python3 $work/peer.py rename $state $first"
