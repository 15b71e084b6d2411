import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ModNotFoundError, RepositoryClient, isServerModEntryList } from "./RepositoryClient";

const fetchMock = vi.fn<typeof fetch>();
beforeEach(() => {
  fetchMock.mockReset();
  vi.stubGlobal("fetch", fetchMock);
});
afterEach(() => vi.unstubAllGlobals());

const HASH = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const ENTRY = { name: "Mod", version: "1.0", size: 3, hash: HASH, fileName: "mod.zip" };

function json(value: unknown, status = 200, statusText = "OK"): Response {
  return new Response(JSON.stringify(value), { status, statusText });
}

/** A body that arrives in the given chunks, with an optional content-length header. */
function streamed(chunkSizes: number[], contentLength?: string): Response {
  const stream = new ReadableStream<Uint8Array>({
    start(c) {
      chunkSizes.forEach((n, i) => c.enqueue(new Uint8Array(n).fill(i + 1)));
      c.close();
    },
  });
  const headers = contentLength === undefined ? undefined : { "content-length": contentLength };
  return new Response(stream, { status: 200, headers });
}

describe("RepositoryClient addresses", () => {
  it.each([
    ["http://h:5000", "http://h:5000"],
    ["http://h:5000/", "http://h:5000"],
    ["http://h:5000//", "http://h:5000/"],
  ])("base %s requests under %s", async (base, expected) => {
    const client = new RepositoryClient(base);
    fetchMock.mockResolvedValue(json([]));
    await client.listMods();
    expect(fetchMock.mock.calls[0][0]).toBe(`${expected}/api/mods`);
    expect(client.getDownloadUrl(HASH)).toBe(`${expected}/api/mods/${HASH}`);
  });
});

describe("listMods", () => {
  it("returns the body unchanged", async () => {
    fetchMock.mockResolvedValue(json([ENTRY, { odd: true }]));
    await expect(new RepositoryClient("http://h").listMods()).resolves.toEqual([ENTRY, { odd: true }]);
  });

  it.each([
    ["Internal Server Error", "Failed to list mods: Internal Server Error"],
    ["", "Failed to list mods: "],
  ])("a 500 with reason %j fails with %j", async (reason, message) => {
    fetchMock.mockResolvedValue(new Response("oops", { status: 500, statusText: reason }));
    await expect(new RepositoryClient("http://h").listMods()).rejects.toThrow(new Error(message));
  });

  it("passes on the JSON reader's failure and a failed request", async () => {
    fetchMock.mockResolvedValueOnce(new Response("<html>", { status: 200 }));
    await expect(new RepositoryClient("http://h").listMods()).rejects.toBeInstanceOf(SyntaxError);
    fetchMock.mockRejectedValueOnce(new TypeError("Load failed"));
    await expect(new RepositoryClient("http://h").listMods()).rejects.toThrow("Load failed");
  });
});

describe("uploadMod", () => {
  const file = new File([new Uint8Array([1, 2, 3])], "My Mod.zip");

  it("sends file, name and version, in that order, as multipart form data", async () => {
    fetchMock.mockResolvedValue(json(ENTRY, 201, "Created"));
    await new RepositoryClient("http://h/").uploadMod(file, "My Mod", "1.0");
    const [url, init] = fetchMock.mock.calls[0];
    expect(url).toBe("http://h/api/mods");
    expect(init?.method).toBe("POST");
    expect(init?.headers).toBeUndefined();
    const form = init?.body as FormData;
    expect([...form.keys()]).toEqual(["file", "name", "version"]);
    const sent = form.get("file") as File;
    expect([sent.name, sent.type, sent.size]).toEqual(["My Mod.zip", "application/octet-stream", 3]);
    expect([form.get("name"), form.get("version")]).toEqual(["My Mod", "1.0"]);
  });

  it.each([
    [201, "Created", true],
    [200, "OK", false],
  ])("status %i gives isNew %s", async (status, reason, isNew) => {
    fetchMock.mockResolvedValue(json(ENTRY, status, reason));
    await expect(new RepositoryClient("http://h").uploadMod(file, "M", "1")).resolves.toEqual({
      entry: ENTRY,
      isNew,
    });
  });

  it.each([
    ["204 is no success", new Response(null, { status: 204, statusText: "No Content" }), "Upload failed: No Content"],
    ["error member wins", json({ error: "File too large" }, 413, "Payload Too Large"), "File too large"],
    ["empty error member", json({ error: "" }, 400, "Bad Request"), "Upload failed: Bad Request"],
    ["body not JSON", new Response("nope", { status: 500, statusText: "" }), "Upload failed: "],
    ["body not an object", json(["error"], 400, "Bad Request"), "Upload failed: Bad Request"],
  ])("%s", async (_label, response, message) => {
    fetchMock.mockResolvedValue(response);
    await expect(new RepositoryClient("http://h").uploadMod(file, "M", "1")).rejects.toThrow(
      new Error(message),
    );
  });

  it("reports no answer at all as a network error", async () => {
    fetchMock.mockRejectedValue(new TypeError("Could not connect to the server."));
    await expect(new RepositoryClient("http://h").uploadMod(file, "M", "1")).rejects.toThrow(
      new Error("Network error during upload"),
    );
  });
});

describe("downloadMod", () => {
  it("reports rounded percents below 100 and yields every byte", async () => {
    fetchMock.mockResolvedValue(streamed([1, 99, 100], "200"));
    const seen: number[] = [];
    const bytes = await new RepositoryClient("http://h").downloadMod(HASH, (p) => seen.push(p));
    expect(seen).toEqual([1, 50, 99]);
    expect(bytes.length).toBe(200);
    expect([bytes[0], bytes[1], bytes[199]]).toEqual([1, 2, 3]);
    expect(fetchMock.mock.calls[0][0]).toBe(`http://h/api/mods/${HASH}`);
  });

  it.each([
    ["no length", [10, 20], undefined, [], 30],
    ["length 0", [10, 20], "0", [], 30],
    ["shorter than announced", [10, 20], "100", [10, 30], 30],
    ["longer than announced", [10, 20], "15", [67, 99], 30],
    ["an exact half that floating point would miss", [29, 171], "200", [15, 99], 200],
  ])("%s", async (_label, chunks, length, progress, total) => {
    fetchMock.mockResolvedValue(streamed(chunks, length));
    const seen: number[] = [];
    const bytes = await new RepositoryClient("http://h").downloadMod(HASH, (p) => seen.push(p));
    expect(seen).toEqual(progress);
    expect(bytes.length).toBe(total);
  });

  it("tells a missing mod apart from other failures", async () => {
    fetchMock.mockResolvedValueOnce(new Response(null, { status: 404, statusText: "Not Found" }));
    const missing = await new RepositoryClient("http://h").downloadMod(HASH).catch((e) => e);
    expect(missing).toBeInstanceOf(ModNotFoundError);
    expect(missing.name).toBe("ModNotFoundError");
    expect(missing.message).toBe("Mod not found on server (hash: 0123456789ab…)");

    fetchMock.mockResolvedValueOnce(new Response(null, { status: 503, statusText: "Service Unavailable" }));
    const other = await new RepositoryClient("http://h").downloadMod("abc").catch((e) => e);
    expect(other).not.toBeInstanceOf(ModNotFoundError);
    expect(other.message).toBe("Failed to download mod: Service Unavailable");
    expect(new ModNotFoundError("abc").message).toBe("Mod not found on server (hash: abc…)");
  });
});

describe("deleteMod", () => {
  it.each([
    [204, "No Content", null],
    [404, "Not Found", null],
    [500, "Internal Server Error", "Delete failed: Internal Server Error"],
  ])("status %i", async (status, reason, failure) => {
    fetchMock.mockResolvedValue(new Response(null, { status, statusText: reason }));
    const outcome = new RepositoryClient("http://h").deleteMod(HASH);
    if (failure === null) await expect(outcome).resolves.toBeUndefined();
    else await expect(outcome).rejects.toThrow(new Error(failure));
    expect(fetchMock.mock.calls[0]).toEqual([`http://h/api/mods/${HASH}`, { method: "DELETE" }]);
  });
});

describe("isServerModEntryList", () => {
  it.each([
    [[], true],
    [[ENTRY], true],
    [[{ ...ENTRY, extra: 1 }], true],
    [{ mods: [ENTRY] }, false],
    [[{ ...ENTRY, size: "3" }], false],
    [[{ name: "x" }], false],
    [[null], false],
    [null, false],
  ])("%j → %s", (value, ok) => {
    expect(isServerModEntryList(value)).toBe(ok);
  });
});
