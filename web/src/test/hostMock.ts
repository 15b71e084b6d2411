// A stand-in for the host module whose calls stay pending until a test answers them, so tests
// can choose the order in which answers arrive.
import { vi, type Mock } from "vitest";
import type { HostEvent } from "../host";

export interface PendingCall {
  cmd: string;
  args: Record<string, unknown>;
  resolve: (value: unknown) => void;
  reject: (reason: unknown) => void;
}

export interface HostMock {
  calls: PendingCall[];
  /** The oldest unanswered call of this command. */
  pending(cmd: string): PendingCall;
  /** Sends an event to every live listener of its name. */
  emit(event: string, payload: unknown): void;
  listeners(event: string): number;
  invoke: Mock<(cmd: string, args?: Record<string, unknown>) => Promise<unknown>>;
  listen: Mock<(event: string, handler: (e: HostEvent<unknown>) => void) => Promise<() => void>>;
  httpFetch: Mock<(...args: any[]) => Promise<unknown>>;
  openFileDialog: Mock<(...args: any[]) => Promise<unknown>>;
  saveFileDialog: Mock<(...args: any[]) => Promise<unknown>>;
}

export function createHostMock(): HostMock {
  const calls: PendingCall[] = [];
  const answered = new Set<PendingCall>();
  const live = new Map<number, { event: string; handler: (e: HostEvent<unknown>) => void }>();
  let nextId = 1;

  const invoke = vi.fn((cmd: string, args: Record<string, unknown> = {}) => {
    return new Promise((resolve, reject) => {
      const call: PendingCall = {
        cmd,
        args,
        resolve: (v) => (answered.add(call), resolve(v)),
        reject: (e) => (answered.add(call), reject(e)),
      };
      calls.push(call);
    });
  });

  const listen = vi.fn(async (event: string, handler: (e: HostEvent<unknown>) => void) => {
    const id = nextId++;
    live.set(id, { event, handler });
    return () => live.delete(id);
  });

  return {
    calls,
    pending(cmd) {
      const c = calls.find((x) => x.cmd === cmd && !answered.has(x));
      if (!c) throw new Error(`no pending ${cmd} call (calls: ${calls.map((x) => x.cmd).join(", ")})`);
      return c;
    },
    emit(event, payload) {
      for (const [id, l] of [...live]) if (l.event === event) l.handler({ event, id, payload });
    },
    listeners(event) {
      return [...live.values()].filter((l) => l.event === event).length;
    },
    invoke,
    listen,
    httpFetch: vi.fn(async (..._args: any[]): Promise<unknown> => {
      throw "no answer for httpFetch in this test";
    }),
    openFileDialog: vi.fn(async (..._args: any[]): Promise<unknown> => null),
    saveFileDialog: vi.fn(async (..._args: any[]): Promise<unknown> => null),
  };
}

/** The one mock the mocked module forwards to; reset it in beforeEach. */
export let host: HostMock = createHostMock();
export function resetHost(): HostMock {
  host = createHostMock();
  return host;
}

/**
 * Use as `vi.mock("../host", () => import("../test/hostMock").then((m) => m.hostModule))`.
 */
export const hostModule = {
  invoke: (cmd: string, args?: Record<string, unknown>) => host.invoke(cmd, args),
  listen: (event: string, handler: (e: HostEvent<unknown>) => void) => host.listen(event, handler),
  httpFetch: (...a: any[]) => host.httpFetch(...a),
  openFileDialog: (...a: any[]) => host.openFileDialog(...a),
  saveFileDialog: (...a: any[]) => host.saveFileDialog(...a),
};

/** Lets every queued promise continuation run. */
export async function flush(): Promise<void> {
  for (let i = 0; i < 10; i++) await Promise.resolve();
}
