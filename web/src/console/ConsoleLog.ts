// The console panel's lines. Every tab and the store append through addLog.

function two(n: number): string {
  return n < 10 ? `0${n}` : String(n);
}

export function formatConsoleLine(message: string, at: Date = new Date()): string {
  return `[${two(at.getHours())}:${two(at.getMinutes())}:${two(at.getSeconds())}] ${message}`;
}

/** Lines are kept in blocks of this many, so that an append copies one block, not the whole log. */
export const CONSOLE_CHUNK = 100;

export type ConsoleChunks = readonly (readonly string[])[];

export class ConsoleLog {
  // Full blocks never change again, so the panel can skip drawing them anew.
  private chunks: ConsoleChunks = [];
  private listeners = new Set<() => void>();

  addLog = (message: string): void => {
    const line = formatConsoleLine(message);
    const last = this.chunks.at(-1);
    this.chunks =
      last === undefined || last.length === CONSOLE_CHUNK
        ? [...this.chunks, [line]]
        : [...this.chunks.slice(0, -1), [...last, line]];
    this.notify();
  };

  clearLog = (): void => {
    this.chunks = [];
    this.notify();
  };

  getChunks = (): ConsoleChunks => this.chunks;

  getLines = (): string[] => this.chunks.flat();

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private notify(): void {
    for (const l of this.listeners) l();
  }
}
