import { afterEach, describe, expect, it, vi } from "vitest";
import { ConsoleLog, formatConsoleLine } from "./ConsoleLog";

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
});
