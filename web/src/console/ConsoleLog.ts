// The console panel's lines. Every tab and the store append through addLog.

function two(n: number): string {
  return n < 10 ? `0${n}` : String(n);
}

export function formatConsoleLine(message: string, at: Date = new Date()): string {
  return `[${two(at.getHours())}:${two(at.getMinutes())}:${two(at.getSeconds())}] ${message}`;
}

export class ConsoleLog {
  private lines: string[] = [];
  private listeners = new Set<() => void>();

  addLog = (message: string): void => {
    this.lines = [...this.lines, formatConsoleLine(message)];
    this.notify();
  };

  clearLog = (): void => {
    this.lines = [];
    this.notify();
  };

  getLines = (): string[] => this.lines;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private notify(): void {
    for (const l of this.listeners) l();
  }
}
