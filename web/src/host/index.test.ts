// The one test that talks to the transport object itself: it checks what this module sends.
import { beforeEach, describe, expect, it, vi } from "vitest";
import { httpFetch, invoke, listen, openFileDialog, saveFileDialog } from ".";

type Answer = (args: any) => unknown;
let answers: Record<string, Answer>;
let sent: [string, unknown][];
let callbacks: Map<number, (arg: unknown) => void>;

beforeEach(() => {
  answers = {};
  sent = [];
  callbacks = new Map();
  let next = 10;
  window.__FERNCOVE_IPC__ = {
    invoke: vi.fn(async (cmd: string, args: object) => {
      sent.push([cmd, args]);
      const a = answers[cmd];
      if (!a) throw `Command ${cmd} not found`;
      return a(args);
    }),
    transformCallback: (fn) => (callbacks.set(next, fn), next++),
    unregisterCallback: (id) => void callbacks.delete(id),
  };
});

describe("invoke", () => {
  it("sends an empty object without arguments and passes the failure value itself", async () => {
    answers.load_profiles = () => ({ profiles: [] });
    await expect(invoke("load_profiles")).resolves.toEqual({ profiles: [] });
    await expect(invoke("nope", { a: 1 })).rejects.toBe("Command nope not found");
    expect(sent).toEqual([
      ["load_profiles", {}],
      ["nope", { a: 1 }],
    ]);
  });

  it("rejects instead of throwing when there is no transport", async () => {
    delete window.__FERNCOVE_IPC__;
    await expect(invoke("load_profiles")).rejects.toBeTypeOf("string");
  });
});

describe("listen", () => {
  it("registers a callback, delivers events and stops them at once on unsubscribe", async () => {
    answers["plugin:event|listen"] = () => 77;
    answers["plugin:event|unlisten"] = () => null;
    const got: unknown[] = [];
    const unlisten = await listen<{ pct: number }>("download-progress", (e) => got.push(e.payload.pct));
    expect(sent[0]).toEqual(["plugin:event|listen", { event: "download-progress", target: { kind: "Any" }, handler: 10 }]);
    const cb = callbacks.get(10)!;
    cb({ event: "download-progress", id: 77, payload: { pct: 5 } });
    unlisten();
    cb({ event: "download-progress", id: 77, payload: { pct: 6 } });
    expect(got).toEqual([5]);
    expect(callbacks.size).toBe(0);
    expect(sent[1]).toEqual(["plugin:event|unlisten", { event: "download-progress", eventId: 77 }]);
  });

  it("drops the callback when the host refuses the listener", async () => {
    answers["plugin:event|listen"] = () => Promise.reject("Command plugin:event|listen not allowed by ACL");
    await expect(listen("x", () => {})).rejects.toBe("Command plugin:event|listen not allowed by ACL");
    expect(callbacks.size).toBe(0);
  });
});

describe("dialogs", () => {
  it("passes filters and options in the facility's shape", async () => {
    answers["plugin:dialog|open"] = () => "/home/u/p.json";
    answers["plugin:dialog|save"] = () => null;
    const filters = [{ name: "Profile", extensions: ["json"] }];
    await expect(openFileDialog({ filters })).resolves.toBe("/home/u/p.json");
    await expect(saveFileDialog({ filters, defaultPath: "Farm.json" })).resolves.toBeNull();
    expect(sent).toEqual([
      ["plugin:dialog|open", { options: { filters, multiple: false, directory: false } }],
      ["plugin:dialog|save", { options: { filters, defaultPath: "Farm.json" } }],
    ]);
  });
});

describe("httpFetch", () => {
  it("maps the request and the response through the three facility calls", async () => {
    answers["plugin:http|fetch"] = () => 3;
    answers["plugin:http|fetch_send"] = () => ({
      status: 403,
      statusText: "Forbidden",
      url: "https://x",
      headers: [
        ["Content-Type", "application/json"],
        ["Set-Cookie", "a"],
        ["set-cookie", "b"],
      ],
      rid: 4,
    });
    // Bodies cross as Base64 text: '{"m":"é"}' in UTF-8.
    answers["plugin:http|fetch_read_body"] = () => "eyJtIjoiw6kifQ==";
    const res = await httpFetch("https://x", { method: "POST", headers: { Accept: "a/b" }, body: "hé" });
    expect(res).toMatchObject({
      ok: false,
      status: 403,
      statusText: "Forbidden",
      headers: { "content-type": "application/json", "set-cookie": "a, b" },
    });
    await expect(res.text()).resolves.toBe('{"m":"é"}');
    expect(sent.slice(0, 3)).toEqual([
      ["plugin:http|fetch", { clientConfig: { method: "POST", url: "https://x", headers: [["Accept", "a/b"]], data: "aMOp" } }],
      ["plugin:http|fetch_send", { rid: 3 }],
      ["plugin:http|fetch_read_body", { rid: 4 }],
    ]);
  });

  it("carries a large body whole, both ways", async () => {
    const body = Array.from({ length: 200_000 }, (_, i) => String.fromCharCode(i % 0x7f)).join("");
    let got = "";
    answers["plugin:http|fetch"] = (args) => {
      got = (args as { clientConfig: { data: string } }).clientConfig.data;
      return 1;
    };
    answers["plugin:http|fetch_send"] = () => ({ status: 200, statusText: "OK", url: "", headers: [], rid: 2 });
    answers["plugin:http|fetch_read_body"] = () => got;
    const res = await httpFetch("https://y", { method: "POST", body });
    await expect(res.text()).resolves.toBe(body);
    expect(got).toBe(btoa(body));
  });

  it("sends a GET without body as null data", async () => {
    answers["plugin:http|fetch"] = () => 1;
    answers["plugin:http|fetch_send"] = () => ({ status: 200, statusText: "OK", url: "", headers: [], rid: 2 });
    expect((await httpFetch("https://y")).ok).toBe(true);
    expect(sent[0]).toEqual(["plugin:http|fetch", { clientConfig: { method: "GET", url: "https://y", headers: [], data: null } }]);
  });
});
