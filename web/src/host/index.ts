// The page's only way to the native side: commands, events, dialogs and outbound HTTP, all carried
// by the transport object the host injects before any page script runs.

interface Transport {
  invoke(cmd: string, args: object | Uint8Array | ArrayBuffer): Promise<unknown>;
  transformCallback(fn: (arg: unknown) => void, once?: boolean): number;
  unregisterCallback(id: number): void;
}

declare global {
  interface Window {
    __FERNCOVE_IPC__?: Transport;
  }
}

function transport(): Transport {
  const t = window.__FERNCOVE_IPC__;
  if (!t) throw "The host bridge is not available.";
  return t;
}

export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return transport().invoke(cmd, args) as Promise<T>;
  } catch (e) {
    return Promise.reject(e);
  }
}

export interface HostEvent<T> {
  event: string;
  id: number;
  payload: T;
}

export async function listen<T>(
  event: string,
  handler: (e: HostEvent<T>) => void,
): Promise<() => void> {
  const t = transport();
  let live = true;
  const callbackId = t.transformCallback((arg) => {
    if (live) handler(arg as HostEvent<T>);
  });
  let eventId: number;
  try {
    eventId = await invoke<number>("plugin:event|listen", {
      event,
      target: { kind: "Any" },
      handler: callbackId,
    });
  } catch (e) {
    live = false;
    t.unregisterCallback(callbackId);
    throw e;
  }
  return () => {
    if (!live) return;
    // Local removal first, so nothing reaches the handler even before the host confirms.
    live = false;
    t.unregisterCallback(callbackId);
    invoke("plugin:event|unlisten", { event, eventId }).catch(() => {});
  };
}

export interface FileFilter {
  name: string;
  extensions: string[];
}

export function openFileDialog(opts: {
  filters?: FileFilter[];
  multiple?: boolean;
}): Promise<string | string[] | null> {
  return invoke("plugin:dialog|open", {
    options: { filters: opts.filters ?? [], multiple: opts.multiple ?? false, directory: false },
  });
}

export function saveFileDialog(opts: {
  filters?: FileFilter[];
  defaultPath?: string;
}): Promise<string | null> {
  const options: Record<string, unknown> = { filters: opts.filters ?? [] };
  if (opts.defaultPath !== undefined) options.defaultPath = opts.defaultPath;
  return invoke("plugin:dialog|save", { options });
}

export interface HttpResponse {
  ok: boolean;
  status: number;
  statusText: string;
  headers: Record<string, string>;
  text(): Promise<string>;
}

interface FetchSendAnswer {
  status: number;
  statusText: string;
  url: string;
  headers: [string, string][];
  rid: number;
}

// HTTP bodies cross the bridge as Base64 text: a third larger than the bytes, where an array of
// numbers costs many times them on both sides.
function toBase64(bytes: Uint8Array): string {
  let s = "";
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
}

function fromBase64(text: string): Uint8Array {
  const s = atob(text);
  const out = new Uint8Array(s.length);
  for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
  return out;
}

export async function httpFetch(
  url: string,
  init: { method?: string; headers?: Record<string, string>; body?: string } = {},
): Promise<HttpResponse> {
  const data = init.body === undefined ? null : toBase64(new TextEncoder().encode(init.body));
  const rid = await invoke<number>("plugin:http|fetch", {
    clientConfig: {
      method: init.method ?? "GET",
      url,
      headers: Object.entries(init.headers ?? {}),
      data,
    },
  });
  const answer = await invoke<FetchSendAnswer>("plugin:http|fetch_send", { rid });
  const headers: Record<string, string> = {};
  for (const [name, value] of answer.headers) {
    const key = name.toLowerCase();
    headers[key] = key in headers ? `${headers[key]}, ${value}` : value;
  }
  let body: Promise<string> | undefined;
  return {
    ok: answer.status >= 200 && answer.status < 300,
    status: answer.status,
    statusText: answer.statusText,
    headers,
    text() {
      body ??= invoke<string>("plugin:http|fetch_read_body", { rid: answer.rid }).then((text) =>
        new TextDecoder().decode(fromBase64(text)),
      );
      return body;
    },
  };
}
