#!/usr/bin/env python3
"""The Mod Browser with a big server list, in the real window, in paired runs: each pair starts the
window once against a server listing --large mods and once against one listing --small mods, and
takes inside the page:

  open       from a click on the "Mod Browser" tab (the Settings tab shown before) until the list
             has been fetched, its cards drawn and the next frame painted; median of --opens
  tick       from a click on a card's tick box until the next frame; median of --ticks
  progress   from a "download-progress" event for the one mod being installed (sent through the
             host's event facility, as the native download sends them) until the card shows the new
             percent and the next frame is painted; median of --events

The list server answers the list at once and holds every download open without announcing a length,
so no progress event comes from the native side and the percents are the benchmark's own.

usage: bench/page_browser.py [--build DIR] [--runs N] [--small N] [--large N]
"""
import argparse
import hashlib
import json
import os
import statistics
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import page_window  # noqa: E402
import pairs  # noqa: E402

CARD = '[data-testid^="mod-card-"]'

OPEN_JS = page_window.NEXT_TASK_JS + """
const [count, done] = arguments;
const tab = (label) => [...document.querySelectorAll('nav button')].find((b) => b.innerText.includes(label));
(async () => {
  const times = [];
  for (let i = 0; i < count; i++) {
    tab('Settings').click();
    await nextFrame();
    const t0 = performance.now();
    tab('Mod Browser').click();
    while (!document.querySelector('%s') || document.querySelector('.sdv-blink')) await nextTask();
    await nextFrame();
    times.push(performance.now() - t0);
  }
  done(times);
})();
""" % CARD

TICK_JS = page_window.NEXT_TASK_JS + """
const [count, done] = arguments;
(async () => {
  const times = [];
  for (let i = 0; i < count; i++) {
    const box = document.querySelector('%s input[type=checkbox]');
    const t0 = performance.now();
    box.click();
    await nextFrame();
    times.push(performance.now() - t0);
  }
  done(times);
})();
""" % CARD

PROGRESS_JS = page_window.NEXT_TASK_JS + """
const [hash, count, done] = arguments;
const card = () => document.querySelector(`[data-testid="mod-card-${hash}"]`);
(async () => {
  const times = [];
  for (let i = 0; i < count; i++) {
    const pct = 1 + (i % 98);
    const t0 = performance.now();
    await window.__FERNCOVE_IPC__.invoke('plugin:event|emit', {event: 'download-progress', payload: {hash, pct}});
    while (!card().innerText.includes(`Downloading… ${pct}%`)) await nextTask();
    await nextFrame();
    times.push(performance.now() - t0);
  }
  done(times);
})();
"""


def entries(n):
    out = []
    for i in range(n):
        digest = hashlib.sha256(str(i).encode()).hexdigest()
        out.append({"name": f"Bench Mod {i}", "version": f"1.{i % 10}.0", "size": 1000 + i,
                    "hash": digest, "fileName": f"BenchMod{i}.zip"})
    return out


class ListServer:
    """Lists a fixed set of mods; every download is held open, with no length, until stop()."""

    def __init__(self, mods):
        body = json.dumps(mods).encode()
        released = self.released = threading.Event()
        self.downloads = 0
        outer = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def do_OPTIONS(self):
                self.send_response(204)
                self.send_header("Access-Control-Allow-Origin", "*")
                self.send_header("Access-Control-Allow-Headers", "*")
                self.send_header("Content-Length", "0")
                self.end_headers()

            def do_GET(self):
                if self.path.rstrip("/") == "/api/mods":
                    self.send_response(200)
                    self.send_header("Access-Control-Allow-Origin", "*")
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                    return
                outer.downloads += 1
                self.send_response(200)
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.flush()
                released.wait()
                self.close_connection = True

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def stop(self):
        self.released.set()
        self.httpd.shutdown()
        self.httpd.server_close()


def measure(server, n, args):
    import journey_support as js
    home = js.Home()
    home.write_state(server.url, [("p1", "Farm")], active="p1")
    try:
        with js.Program(home) as p:
            page_window.wait_console_text(p, f"Loaded {n} mod(s) from server.")
            opened = p.js_async(OPEN_JS, args.opens, timeout=600)
            ticks = p.js_async(TICK_JS, args.ticks, timeout=600)
            first = p.js(f"return document.querySelector('{CARD}').dataset.testid.slice('mod-card-'.length)")
            downloads = server.downloads
            p.click("⬇ Install", within=p.js(f"return document.querySelector('{CARD}')"))
            p.wait(lambda: "Downloading…" in p.js(f"return document.querySelector('{CARD}').innerText"),
                   what="the install to start")
            # The download reaches the server only once the page listens to its progress.
            p.wait(lambda: server.downloads > downloads, what="the download request")
            progress = p.js_async(PROGRESS_JS, first, args.events, timeout=600)
            return [statistics.median(t) for t in (opened, ticks, progress)]
    finally:
        home.cleanup()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--small", type=int, default=50)
    ap.add_argument("--large", type=int, default=5000)
    ap.add_argument("--opens", type=int, default=5)
    ap.add_argument("--ticks", type=int, default=20)
    ap.add_argument("--events", type=int, default=50)
    args = page_window.parse_args(ap)

    import harness
    servers = {n: ListServer(entries(n)) for n in (args.small, args.large)}
    big, small = f"{args.large:,} mods", f"{args.small:,} mods"
    steps = ("open the tab", "a tick-box click", "one progress event of a running install")
    try:
        with harness.Display():
            results = pairs.alternate(lambda: measure(servers[args.large], args.large, args),
                                      lambda: measure(servers[args.small], args.small, args),
                                      runs=args.runs, warmup=0, unit="ms", names=(big, small), figures=steps)
    finally:
        for s in servers.values():
            s.stop()
    for what, res in zip(steps, results):
        pairs.row(f"Mod Browser, {what}: {big} / {small}", big, small, res, goal="<= 2x")


if __name__ == "__main__":
    main()
