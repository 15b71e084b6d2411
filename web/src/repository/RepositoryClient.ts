// Client of the mod repository server's REST interface. Requests go through the web view's own
// fetch; the host's HTTP facility only admits the release-lookup hosts.

/** One mod as the server lists it. */
export interface ServerModEntry {
  name: string;
  version: string;
  size: number;
  hash: string;
  fileName: string;
}

export interface UploadOutcome {
  entry: ServerModEntry;
  /** false when the server already held a file with the same hash */
  isNew: boolean;
}

/** A download of a hash the server does not hold, so callers can tell it from other failures. */
export class ModNotFoundError extends Error {
  constructor(hash: string) {
    super(`Mod not found on server (hash: ${hash.slice(0, 12)}…)`);
    this.name = "ModNotFoundError";
  }
}

export class RepositoryClient {
  static readonly MAX_STREAM_PROGRESS = 99;

  readonly baseUrl: string;

  constructor(baseUrl: string) {
    this.baseUrl = baseUrl.endsWith("/") ? baseUrl.slice(0, -1) : baseUrl;
  }

  getDownloadUrl(hash: string): string {
    return `${this.baseUrl}/api/mods/${hash}`;
  }

  async listMods(): Promise<ServerModEntry[]> {
    const res = await fetch(`${this.baseUrl}/api/mods`);
    if (!res.ok) throw new Error(`Failed to list mods: ${res.statusText}`);
    return (await res.json()) as ServerModEntry[];
  }

  async uploadMod(file: File, name: string, version: string): Promise<UploadOutcome> {
    const form = new FormData();
    // A file of unknown type still goes out as arbitrary bytes, never as text.
    const part = file.type ? file : new Blob([file], { type: "application/octet-stream" });
    form.append("file", part, file.name);
    form.append("name", name);
    form.append("version", version);

    let res: Response;
    try {
      res = await fetch(`${this.baseUrl}/api/mods`, { method: "POST", body: form });
    } catch {
      throw new Error("Network error during upload");
    }

    if (res.status === 200 || res.status === 201) {
      return { entry: (await res.json()) as ServerModEntry, isNew: res.status === 201 };
    }
    let message = `Upload failed: ${res.statusText}`;
    try {
      const body: unknown = await res.json();
      if (typeof body === "object" && body !== null && !Array.isArray(body)) {
        const error = (body as { error?: unknown }).error;
        if (error !== undefined && error !== null && error !== "") message = String(error);
      }
    } catch {
      // Not JSON: the status text stands.
    }
    throw new Error(message);
  }

  async downloadMod(hash: string, onProgress?: (pct: number) => void): Promise<Uint8Array> {
    const res = await fetch(this.getDownloadUrl(hash));
    if (res.status === 404) throw new ModNotFoundError(hash);
    if (!res.ok) throw new Error(`Failed to download mod: ${res.statusText}`);

    const announced = Number.parseInt(res.headers.get("content-length") ?? "", 10);
    if (!res.body || !(announced > 0)) {
      return new Uint8Array(await res.arrayBuffer());
    }

    const reader = res.body.getReader();
    const chunks: Uint8Array[] = [];
    let received = 0;
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      chunks.push(value);
      received += value.length;
      // Multiplying first keeps exact halves exact (29 / 200 * 100 is 14.499…), so Math.round
      // takes them up; 100 is left to the caller, who knows when the work is done.
      onProgress?.(
        Math.min(RepositoryClient.MAX_STREAM_PROGRESS, Math.round((received * 100) / announced)),
      );
    }
    const bytes = new Uint8Array(received);
    let at = 0;
    for (const chunk of chunks) {
      bytes.set(chunk, at);
      at += chunk.length;
    }
    return bytes;
  }

  async deleteMod(hash: string): Promise<void> {
    const res = await fetch(this.getDownloadUrl(hash), { method: "DELETE" });
    // 404: the server no longer holds it, which is what the caller wanted.
    if (!res.ok && res.status !== 404) throw new Error(`Delete failed: ${res.statusText}`);
  }
}

const ENTRY_TEXT_KEYS = ["name", "version", "hash", "fileName"] as const;

/** The client passes the list answer on unchecked; the tabs need every entry complete. */
export function isServerModEntryList(value: unknown): value is ServerModEntry[] {
  return (
    Array.isArray(value) &&
    value.every(
      (e) =>
        typeof e === "object" &&
        e !== null &&
        ENTRY_TEXT_KEYS.every((k) => typeof (e as Record<string, unknown>)[k] === "string") &&
        typeof (e as Record<string, unknown>).size === "number",
    )
  );
}
