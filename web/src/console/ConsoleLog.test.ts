import { afterEach, describe, expect, it, vi } from "vitest";
import { CONSOLE_CHUNK, ConsoleLog, formatConsoleLine } from "./ConsoleLog";

describe("console lines", () => {
  afterEach(() => vi.useRealTimers());

  it.each([
    [new Date(2024, 0, 2, 7, 5, 9), "[07:05:09] hello"],
    [new Date(2024, 0, 2, 23, 59, 0), "[23:59:00] hello"],
    [new Date(2024, 0, 2, 0, 0, 0), "[00:00:00] hello"],
  ])("stamps %s on the 24-hour clock", (at, line) => {
    expect(formatConsoleLine("hello", at)).toBe(line);
  });

  it("appends every message with the local time and clears", () => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date(2024, 5, 1, 13, 4, 59));
    const log = new ConsoleLog();
    log.addLog("same");
    log.addLog("same");
    log.addLog("two\nrows");
    expect(log.getLines()).toEqual(["[13:04:59] same", "[13:04:59] same", "[13:04:59] two\nrows"]);
    log.clearLog();
    expect(log.getLines()).toEqual([]);
  });

  it("keeps full blocks untouched when lines are appended, so only the newest is drawn again", () => {
    const log = new ConsoleLog();
    for (let i = 0; i < 2 * CONSOLE_CHUNK + 1; i++) log.addLog(`line ${i}`);
    const before = log.getChunks();
    log.addLog("next");
    const after = log.getChunks();
    expect(after.map((c) => c.length)).toEqual([CONSOLE_CHUNK, CONSOLE_CHUNK, 2]);
    expect(after[0]).toBe(before[0]);
    expect(after[1]).toBe(before[1]);
    expect(before[2]).toHaveLength(1);
    expect(log.getLines().at(-1)).toMatch(/ next$/);
    expect(log.getLines()).toHaveLength(2 * CONSOLE_CHUNK + 2);
  });
});
