import { act, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { ConsoleLines } from "./ConsoleLines";
import { CONSOLE_CHUNK, ConsoleLog } from "./ConsoleLog";

const drawn = () => [...screen.getByTestId("console-lines").querySelectorAll("[data-console-line]")].map((l) => l.textContent);

describe("a long console", () => {
  afterEach(() => vi.restoreAllMocks());

  // Past one group of blocks, with a partly filled last block: the edges where drawing in blocks
  // and groups could drop, repeat or reorder lines.
  it("draws every line in order as lines keep arriving, and follows the newest", () => {
    vi.spyOn(HTMLElement.prototype, "scrollHeight", "get").mockReturnValue(5000);
    const log = new ConsoleLog();
    const total = 33 * CONSOLE_CHUNK + 7;
    for (let i = 0; i < total - 1; i++) log.addLog(`line ${i}`);
    render(<ConsoleLines log={log} />);
    const area = screen.getByTestId("console-lines");
    area.scrollTop = 0; // the user scrolled back to the top
    act(() => log.addLog(`line ${total - 1}`));
    expect(drawn()).toEqual(log.getLines());
    expect(drawn().at(-1)!.slice(11)).toBe(`line ${total - 1}`);
    expect(area.scrollTop).toBe(5000);
  });
});
