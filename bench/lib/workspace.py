"""What the benchmarks share besides the pairing: the build's tools, a temporary work folder on the
chosen file system, a private HOME for the headless runner, and a loopback file server."""
import contextlib
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LIB = os.path.join(ROOT, "bench", "lib")


def build_dir():
    return os.path.abspath(os.environ.get("FERNCOVE_BUILD", os.path.join(ROOT, "build")))


def tool(name, env_var=None):
    """A program of the build (FERNCOVE_INVOKE may point at another build's runner)."""
    path = os.environ.get(env_var) if env_var else None
    path = path or os.path.join(build_dir(), name)
    if not os.access(path, os.X_OK):
        sys.exit(f"{path} not found; build first (scripts/bench builds everything it needs)")
    return os.path.abspath(path)


def invoke():
    return tool("ferncove-invoke", "FERNCOVE_INVOKE")


@contextlib.contextmanager
def work_dir(need_bytes=0):
    """A temporary folder under BENCH_DIR (default: the system's temporary folder), removed after."""
    parent = os.environ.get("BENCH_DIR") or tempfile.gettempdir()
    free = shutil.disk_usage(parent).free
    if free < need_bytes:
        sys.exit(f"need {need_bytes >> 20} MiB free in {parent}, have {free >> 20} MiB")
    path = tempfile.mkdtemp(prefix="ferncove-bench-", dir=parent)
    try:
        yield path
    finally:
        shutil.rmtree(path, ignore_errors=True)


def home_env(work, profiles=("p",)):
    """The environment of a private HOME whose state lists the given (empty) profiles, with the
    game's default folder present and no proxy."""
    home = os.path.join(work, "home")
    data = os.path.join(home, ".local", "share")
    os.makedirs(os.path.join(data, "Quillmoss"), exist_ok=True)
    os.makedirs(os.path.join(home, ".steam/steam/steamapps/common/Stardew Valley"), exist_ok=True)
    state = {"active_profile_id": None, "backend_url": "x",
             "profiles": [{"id": p, "name": p.upper(), "mods": []} for p in profiles]}
    with open(os.path.join(data, "Quillmoss", "state.json"), "w") as f:
        json.dump(state, f)
    env = {k: v for k, v in os.environ.items() if k.lower() not in ("http_proxy", "https_proxy", "all_proxy")}
    env.update(HOME=home, XDG_DATA_HOME=data)
    return env


def profile_mods(env, profile):
    return os.path.join(env["XDG_DATA_HOME"], "Quillmoss", "profiles", profile, "Mods")


def game_mods(env):
    return os.path.join(env["HOME"], ".steam/steam/steamapps/common/Stardew Valley", "Mods")


@contextlib.contextmanager
def file_server(folder):
    """Serves folder on 127.0.0.1; yields the base address."""
    p = subprocess.Popen([sys.executable, os.path.join(LIB, "file_server.py"), folder], stdout=subprocess.PIPE, text=True)
    try:
        yield f"http://127.0.0.1:{p.stdout.readline().strip()}"
    finally:
        p.terminate()
        p.wait()


def download_args(path, base, served_dir, served_name, file_name, profile="p"):
    """Writes download_mod_to_profile's arguments to path; returns "@path" for the runner. The
    record carries the served file's own hash: a download must be the file listed."""
    digest = hashlib.sha256()
    with open(os.path.join(served_dir, served_name), "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    args = {"profileId": profile, "url": f"{base}/{served_name}", "fileName": file_name,
            "modRef": {"name": "M", "version": "1", "hash": digest.hexdigest(), "file_name": file_name}}
    with open(path, "w") as f:
        json.dump(args, f)
    return "@" + path


def same_tree(a, b):
    return subprocess.run(["diff", "-r", "-q", a, b], stdout=subprocess.DEVNULL).returncode == 0
