#!/usr/bin/env bash
# State file load and save with 1,000 profiles x 50 mods (about 13 MB of JSON), absolute times:
# load_profiles (read + strict parse), save_state_cmd (argument decode + write + fsync + rename),
# and rename_profile-sized work (load + save) through the headless runner.
set -euo pipefail
cd "$(dirname "$0")/.."
invoke=${FERNCOVE_INVOKE:-build/ferncove-invoke}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share"
mkdir -p "$XDG_DATA_HOME/Quillmoss"

python3 - "$XDG_DATA_HOME/Quillmoss/state.json" "$work/args.json" <<'PY'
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
size=$(stat -c %s "$XDG_DATA_HOME/Quillmoss/state.json")
first=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["profiles"][0]["id"])' "$XDG_DATA_HOME/Quillmoss/state.json")
printf '{"profileId":"%s","newName":"Renamed"}' "$first" >"$work/rename.json"
echo "state.json: $size bytes"
hyperfine -N --warmup 2 --runs 10 --export-json "$work/h.json" \
  -n load_profiles "$invoke load_profiles" \
  -n save_state_cmd "$invoke save_state_cmd @$work/args.json" \
  -n rename_profile "$invoke rename_profile @$work/rename.json" \
  -n "python3 json.load (for scale)" "python3 -c 'import json; json.load(open(\"$XDG_DATA_HOME/Quillmoss/state.json\"))'" \
  >/dev/null
python3 - "$work/h.json" <<'PY'
import json, sys
for r in json.load(open(sys.argv[1]))["results"]:
    print(f"state  {r['command']:<32} median {r['median']*1000:8.1f} ms")
PY
