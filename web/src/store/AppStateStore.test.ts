import { beforeEach, describe, expect, it, vi } from "vitest";
import { flush, resetHost, type HostMock } from "../test/hostMock";
import type { AppState, ModRef, Profile } from "../types";
import { AppStateStore } from "./AppStateStore";

vi.mock("../host", () => import("../test/hostMock").then((m) => m.hostModule));

const modRef = (n: number): ModRef => ({ name: `Mod${n}`, version: `1.${n}`, hash: `h${n}`, file_name: `m${n}.zip` });
const profile = (id: string, name: string, mods: ModRef[] = []): Profile => ({ id, name, mods });
const state = (profiles: Profile[], active: string | null = null, url = "http://srv"): AppState => ({
  active_profile_id: active,
  profiles,
  backend_url: url,
});

let host: HostMock;
let lines: string[];

/** A store past its start-up, holding `initial`. */
async function started(initial: AppState): Promise<AppStateStore> {
  const store = new AppStateStore((m) => lines.push(m));
  store.start();
  host.pending("load_profiles").resolve(initial);
  host.pending("detect_smapi").resolve({ installed: false, version: null, path: null });
  await flush();
  lines.length = 0;
  host.calls.length = 0;
  return store;
}

beforeEach(() => {
  host = resetHost();
  lines = [];
});

describe("start-up", () => {
  it.each([
    ["two profiles, none active", state([profile("a", "A"), profile("b", "B")]), "Loaded 2 profile(s). Active: none."],
    ["an active id naming no profile", state([profile("a", "A")], "zz"), "Loaded 1 profile(s). Active: none."],
    ["an active profile", state([profile("a", "A"), profile("b", "Bee")], "b"), "Loaded 2 profile(s). Active: Bee."],
  ])("logs the load of %s", async (_, answer, line) => {
    const store = new AppStateStore((m) => lines.push(m));
    store.start();
    expect(store.getSnapshot().loading).toBe(true);
    host.pending("load_profiles").resolve(answer);
    await flush();
    expect(lines).toEqual(["Loading profiles…", line]);
    expect(store.getSnapshot()).toMatchObject({ loading: false, state: answer });
  });

  it("calls both commands at once and logs the answers in arrival order", async () => {
    const store = new AppStateStore((m) => lines.push(m));
    store.start();
    store.start(); // a second start changes nothing
    expect(host.calls.map((c) => [c.cmd, c.args])).toEqual([
      ["load_profiles", {}],
      ["detect_smapi", {}],
    ]);
    host.pending("detect_smapi").resolve({ installed: true, version: null, path: "/g/StardewModdingAPI" });
    await flush();
    expect(store.getSnapshot().loading).toBe(true);
    host.pending("load_profiles").reject("bridge down");
    await flush();
    expect(lines).toEqual(["Loading profiles…", "SMAPI detected: vunknown.", "Failed to load profiles — using defaults."]);
    expect(store.getSnapshot()).toMatchObject({
      loading: false,
      state: { active_profile_id: null, profiles: [], backend_url: "http://localhost:5000" },
      smapiInfo: { installed: true, version: null },
    });
  });

  it.each([
    ["resolves installed", { installed: true, version: "4.1.10", path: "/p" }, "SMAPI detected: v4.1.10."],
    ["resolves absent", { installed: false, version: null, path: null }, "SMAPI not detected."],
    ["is rejected", undefined, "SMAPI detection failed."],
  ])("detection that %s", async (_, answer, line) => {
    const store = new AppStateStore((m) => lines.push(m));
    store.start();
    const call = host.pending("detect_smapi");
    if (answer) call.resolve(answer);
    else call.reject("boom");
    await flush();
    expect(lines.at(-1)).toBe(line);
    expect(store.getSnapshot().smapiInfo).toEqual(answer ?? { installed: false, version: null, path: null });
  });
});

describe("operations", () => {
  const before = state([profile("p1", "Farm"), profile("p2", "Cave")], "p1");
  const after = state([profile("p1", "Farm"), profile("p2", "Cave"), profile("p3", "New")], "p2");
  type Op = [string, (s: AppStateStore) => Promise<unknown>, string, Record<string, unknown>, string, string];
  const ops: Op[] = [
    ["createProfile", (s) => s.createProfile("New"), "create_profile", { name: "New" }, 'Creating profile "New"…', 'Profile "New" created.'],
    ["renameProfile", (s) => s.renameProfile("p2", "Deep"), "rename_profile", { profileId: "p2", newName: "Deep" }, 'Renaming profile to "Deep"…', 'Profile renamed to "Deep".'],
    ["deleteProfile", (s) => s.deleteProfile("p2"), "delete_profile", { profileId: "p2" }, "Deleting profile…", "Profile deleted."],
    ["switchProfile", (s) => s.switchProfile("p2"), "switch_profile", { profileId: "p2" }, 'Switching to profile "Cave"…', 'Active profile: "Cave".'],
    ["switchProfile to an unknown id", (s) => s.switchProfile("ghost"), "switch_profile", { profileId: "ghost" }, 'Switching to profile "ghost"…', 'Active profile: "ghost".'],
    [
      "importProfile",
      (s) => s.importProfile({ id: "x", name: "Shared", mods: [], extra: 1 }),
      "import_profile",
      { profileJson: '{"id":"x","name":"Shared","mods":[],"extra":1}' },
      'Importing profile "Shared"…',
      'Profile "Shared" imported.',
    ],
    [
      "downloadAndInstallMod",
      (s) => s.downloadAndInstallMod("p1", "http://srv/api/mods/h1", "m1.zip", modRef(1)),
      "download_mod_to_profile",
      { profileId: "p1", url: "http://srv/api/mods/h1", fileName: "m1.zip", modRef: modRef(1) },
      "Downloading Mod1 v1.1…",
      "Downloaded and installed Mod1 v1.1.",
    ],
  ];

  it.each(ops)("%s sends its command and takes the answer as the copy", async (name, run, cmd, args, lineBefore, lineAfter) => {
    const store = await started(before);
    const done = run(store);
    await flush();
    expect(lines).toEqual([lineBefore]);
    const call = host.pending(cmd);
    expect(call.args).toEqual(args);
    call.resolve(after);
    const result = await done;
    expect(lines).toEqual([lineBefore, lineAfter]);
    expect(store.getSnapshot().state).toBe(after);
    expect(store.getSnapshot().activeProfile?.name).toBe("Cave");
    expect(result).toBe(name === "importProfile" ? after : undefined);
    expect(host.calls.map((c) => c.cmd)).toEqual([cmd]); // no reload after a lone operation
  });

  it.each(ops)("%s passes a failure on unchanged and logs only its first line", async (_, run, cmd, _args, lineBefore) => {
    const store = await started(before);
    const done = run(store);
    await flush();
    host.pending(cmd).reject("Profile 'p2' not found");
    await expect(done).rejects.toBe("Profile 'p2' not found");
    expect(lines).toEqual([lineBefore]);
    expect(store.getSnapshot().state).toBe(before);
  });
});

describe("switch", () => {
  it("says after its own lines where the player's own mods were kept, and stops listening", async () => {
    const store = await started(state([profile("p1", "Farm")]));
    const done = store.switchProfile("p1");
    await flush();
    expect(host.listeners("mods-kept")).toBe(1);
    host.emit("mods-kept", { path: "/games/Stardew Valley/Mods.kept-2026-12-29" });
    host.pending("switch_profile").resolve(state([profile("p1", "Farm")], "p1"));
    await done;
    expect(lines).toEqual([
      'Switching to profile "Farm"…',
      'Active profile: "Farm".',
      "Kept the mods that no profile had put into the game's Mods folder in /games/Stardew Valley/Mods.kept-2026-12-29.",
    ]);
    expect(host.listeners("mods-kept")).toBe(0);
  });
});

describe("download with progress", () => {
  it("subscribes first, keeps only its own hash, and unsubscribes when done", async () => {
    const store = await started(state([profile("p1", "Farm")]));
    const seen1: number[] = [];
    const seen2: number[] = [];
    const d1 = store.downloadAndInstallMod("p1", "u1", "m1.zip", modRef(1), (p) => seen1.push(p));
    const d2 = store.downloadAndInstallMod("p1", "u2", "m2.zip", modRef(2), (p) => seen2.push(p));
    await flush();
    expect(host.listeners("download-progress")).toBe(2);
    host.emit("download-progress", { hash: "h1", pct: 28 });
    host.emit("download-progress", { hash: "h2", pct: 50 });
    host.emit("download-progress", { hash: "smapi", pct: 99 });
    host.emit("download-progress", { hash: "h1", pct: 100 });
    host.pending("download_mod_to_profile").reject("HTTP 500");
    await expect(d1).rejects.toBe("HTTP 500");
    expect(host.listeners("download-progress")).toBe(1);
    host.emit("download-progress", { hash: "h1", pct: 7 });
    host.pending("download_mod_to_profile").resolve(state([profile("p1", "Farm", [modRef(2)])]));
    await d2;
    expect(seen1).toEqual([28, 100]);
    expect(seen2).toEqual([50]);
    expect(host.listeners("download-progress")).toBe(0);
  });

  it("calls no command when the subscription fails", async () => {
    const store = await started(state([]));
    host.listen.mockRejectedValueOnce("Command plugin:event|listen not allowed by ACL");
    await expect(store.downloadAndInstallMod("p1", "u", "f", modRef(1))).rejects.toBe(
      "Command plugin:event|listen not allowed by ACL",
    );
    expect(host.calls).toEqual([]);
    expect(lines).toEqual(["Downloading Mod1 v1.1…"]);
  });
});

describe("concurrent answers", () => {
  it("reloads the copy once overlapping operations have all ended", async () => {
    const base = state([profile("p1", "Farm")], "p1");
    const store = await started(base);
    const d1 = store.downloadAndInstallMod("p1", "u1", "m1.zip", modRef(1));
    const d2 = store.downloadAndInstallMod("p1", "u2", "m2.zip", modRef(2));
    const d3 = store.downloadAndInstallMod("p1", "u3", "m3.zip", modRef(3));
    await flush();
    const [c1, c2, c3] = host.calls.filter((c) => c.cmd === "download_mod_to_profile");
    // Saved in the order 1, 2, 3; answered in the order 3, 1 (2 fails on the page's side of it).
    const both = state([profile("p1", "Farm", [modRef(1), modRef(3)])], "p1");
    c3.resolve(both);
    await d3;
    c1.resolve(state([profile("p1", "Farm", [modRef(1)])], "p1"));
    await d1;
    expect(host.calls.some((c) => c.cmd === "load_profiles")).toBe(false);
    c2.reject("Downloaded file hash mismatch");
    await expect(d2).rejects.toBeDefined();
    await flush();
    host.pending("load_profiles").resolve(both);
    await flush();
    expect(store.getSnapshot().state).toBe(both);
  });

  it("drops a reload answer when another operation started meanwhile", async () => {
    const store = await started(state([profile("p1", "Farm")]));
    const a = store.createProfile("A");
    const b = store.createProfile("B");
    await flush();
    host.pending("create_profile").resolve(state([profile("p1", "Farm"), profile("a", "A")]));
    host.pending("create_profile").resolve(state([profile("p1", "Farm"), profile("a", "A"), profile("b", "B")]));
    await Promise.all([a, b]);
    await flush();
    const reload = host.pending("load_profiles");
    const c = store.createProfile("C");
    const latest = state([profile("p1", "Farm"), profile("a", "A"), profile("b", "B"), profile("c", "C")]);
    host.pending("create_profile").resolve(latest);
    await c;
    reload.resolve(state([profile("p1", "Farm"), profile("a", "A"), profile("b", "B")]));
    await flush();
    expect(store.getSnapshot().state).toBe(latest);
  });
});

describe("setBackendUrl", () => {
  it("saves the file's state with the new address at once, while a download still runs", async () => {
    const store = await started(state([profile("p1", "Farm")], "p1", "http://old"));
    const download = store.downloadAndInstallMod("p1", "u1", "m1.zip", modRef(1));
    await flush();
    const saved = store.setBackendUrl("http://new");
    expect(store.getSnapshot().state.backend_url).toBe("http://new");
    await flush();
    // Another download finished meanwhile; the file holds its record, the copy does not yet.
    const onDisk = state([profile("p1", "Farm", [modRef(2)])], "p1", "http://old");
    host.pending("load_profiles").resolve(onDisk);
    await flush();
    expect(host.pending("save_state_cmd").args).toEqual({ state: { ...onDisk, backend_url: "http://new" } });
    host.pending("save_state_cmd").resolve(null);
    await saved;
    expect(lines).toEqual(["Downloading Mod1 v1.1…", "Backend URL updated to http://new."]);
    // The download's later answer still replaces the copy, which keeps the new address.
    host.pending("download_mod_to_profile").resolve(state([profile("p1", "Farm", [modRef(1), modRef(2)])], "p1", "http://new"));
    await download;
    expect(store.getSnapshot().state.profiles[0].mods).toHaveLength(2);
    expect(store.getSnapshot().state.backend_url).toBe("http://new");
  });

  it.each([["load_profiles"], ["save_state_cmd"]])("a failed %s is logged and passed on; the copy keeps the new address", async (failing) => {
    const store = await started(state([profile("p1", "Farm")], "p1", "http://old"));
    const done = store.setBackendUrl("http://new:5000");
    await flush();
    if (failing === "save_state_cmd") {
      host.pending("load_profiles").resolve(state([profile("p1", "Farm")], "p1", "http://old"));
      await flush();
    }
    host.pending(failing).reject("Permission denied (os error 13)");
    await expect(done).rejects.toBe("Permission denied (os error 13)");
    expect(store.getSnapshot().state.backend_url).toBe("http://new:5000");
    expect(lines).toEqual([
      "Backend URL updated to http://new:5000.",
      "❌ Saving settings failed: Permission denied (os error 13)",
    ]);
  });
});

describe("detectSmapi", () => {
  it("every detection replaces the one SMAPI status", async () => {
    const store = await started(state([]));
    const seen: unknown[] = [];
    store.subscribe(() => seen.push(store.getSnapshot().smapiInfo));
    const first = store.detectSmapi();
    host.pending("detect_smapi").resolve({ installed: true, version: "4.1.10", path: "/g" });
    await expect(first).resolves.toEqual({ installed: true, version: "4.1.10", path: "/g" });
    const second = store.detectSmapi();
    host.pending("detect_smapi").reject("bridge down");
    await second;
    expect(seen).toEqual([
      { installed: true, version: "4.1.10", path: "/g" },
      { installed: false, version: null, path: null },
    ]);
    expect(lines).toEqual(["SMAPI detected: v4.1.10.", "SMAPI detection failed."]);
  });
});
