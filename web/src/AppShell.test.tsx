import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AppShell, DUCK_MESSAGES, type AppShellProps } from "./AppShell";
import { ConsoleLog } from "./console/ConsoleLog";

function renderShell(props: Partial<AppShellProps> = {}) {
  const all: AppShellProps = {
    activeTab: "mods",
    onTabChange: vi.fn(),
    smapiInfo: null,
    consoleLog: new ConsoleLog(),
    onClearConsole: vi.fn(),
    ...props,
  };
  const view = render(<AppShell {...all}>tab body</AppShell>);
  return { ...view, props: all };
}

const consoleButton = () => screen.getByRole("button", { name: /CONSOLE$/ });
const version = () => screen.getByText("v0.1.0");

describe("tabs and badge", () => {
  it("shows the six tabs in order, marks the selected one and reports clicks", () => {
    const { props } = renderShell({ activeTab: "config" });
    const buttons = screen.getAllByRole("button").slice(0, 6);
    expect(buttons.map((b) => b.textContent)).toEqual([
      "📦Mod Browser",
      "⬆️Upload Mod",
      "👤Profiles",
      "🗂️Config",
      "⚙️SMAPI",
      "🔧Settings",
    ]);
    expect(buttons.map((b) => b.className.includes("sdv-nav-active"))).toEqual([false, false, false, true, false, false]);
    fireEvent.click(buttons[4]);
    expect(props.onTabChange).toHaveBeenCalledWith("smapi");
    expect(screen.getByText("tab body")).toBeInTheDocument();
  });

  it.each([
    [null, null, null, null],
    [{ installed: true, version: "4.1.10", path: "/g" }, "✓", "SMAPI 4.1.10", "text-green-400"],
    [{ installed: true, version: null, path: "/g" }, "✓", "SMAPI installed", "text-green-400"],
    // oklch(85.2% 0.199 91.936) is the palette's yellow-400
    [{ installed: false, version: null, path: null }, "!", "SMAPI not detected", "text-yellow-400"],
  ])("badge for %j", (info, mark, tooltip, colour) => {
    renderShell({ smapiInfo: info });
    const smapi = screen.getByRole("button", { name: /SMAPI/ });
    expect(smapi.textContent).toBe(`⚙️SMAPI${mark ?? ""}`);
    if (tooltip) {
      const badge = screen.getByTitle(tooltip);
      expect(badge.textContent).toBe(mark);
      expect(badge).toHaveClass(colour!);
    }
  });
});

describe("console panel", () => {
  it("opens and closes, shows its empty text and clears", () => {
    const { props } = renderShell();
    expect(consoleButton()).toHaveTextContent("► CONSOLE");
    expect(screen.queryByText("CLEAR")).toBeNull();
    fireEvent.click(consoleButton());
    expect(consoleButton()).toHaveTextContent("▼ CONSOLE");
    expect(screen.getByText("No output yet.")).toBeInTheDocument();
    act(() => {
      props.consoleLog.addLog("a");
      props.consoleLog.addLog("two\nrows");
    });
    expect(screen.getByTestId("console-lines").querySelectorAll("[data-console-line]")).toHaveLength(2);
    fireEvent.click(screen.getByText("CLEAR"));
    expect(props.onClearConsole).toHaveBeenCalledOnce();
    fireEvent.click(consoleButton());
    expect(screen.queryByText("CLEAR")).toBeNull();
  });

  it("scrolls the lines to the bottom when lines arrive", () => {
    const spy = vi.spyOn(HTMLElement.prototype, "scrollHeight", "get").mockReturnValue(900);
    const log = new ConsoleLog();
    log.addLog("a");
    renderShell({ consoleLog: log });
    fireEvent.click(consoleButton());
    const area = screen.getByTestId("console-lines");
    expect(area.scrollTop).toBe(900);
    area.scrollTop = 10;
    act(() => log.addLog("b"));
    expect(area.scrollTop).toBe(900);
    spy.mockRestore();
  });

  it.each([
    // inner height, drag by (positive = up), resulting height
    [1000, 100, 300],
    [1000, 99.5, 299.5],
    [1000, -1000, 80],
    [1000, 2000, 700],
    [600, 2000, 420],
    [100, -1000, 70], // the upper limit wins over the lower one
  ])("window %ipx, drag %ipx gives %ipx", (inner, up, height) => {
    vi.stubGlobal("innerHeight", inner);
    renderShell();
    fireEvent.click(consoleButton());
    const panel = screen.getByRole("region", { name: "Console" });
    expect(panel.style.height).toBe("200px");
    fireEvent.mouseDown(screen.getByTestId("console-handle"), { clientY: 500 });
    fireEvent.mouseMove(window, { clientY: 500 - up });
    fireEvent.mouseUp(window);
    fireEvent.mouseMove(window, { clientY: 0 });
    expect(panel.style.height).toBe(`${height}px`);
    vi.unstubAllGlobals();
  });
});

describe("triple click", () => {
  let ducks: string[];
  const onDuck = (e: Event) => ducks.push((e as CustomEvent<string>).detail);
  beforeEach(() => {
    vi.useFakeTimers();
    ducks = [];
    window.addEventListener("sdv:duck", onDuck);
  });
  afterEach(() => {
    window.removeEventListener("sdv:duck", onDuck);
    vi.useRealTimers();
  });

  const clickAfter = (ms: number) => {
    act(() => vi.advanceTimersByTime(ms));
    fireEvent.click(version());
  };

  it.each([
    ["three quick clicks", [0, 799, 799], 1],
    ["a pause over 800 ms before the third", [0, 400, 801], 0],
    ["a pause, then two more", [0, 400, 801, 100, 100], 1],
    ["six quick clicks", [0, 10, 10, 10, 10, 10], 2],
  ])("%s", (_, gaps, count) => {
    renderShell();
    for (const g of gaps) clickAfter(g);
    expect(ducks).toHaveLength(count);
    for (const d of ducks) expect(DUCK_MESSAGES).toContain(d);
  });

  it("shows the duck for 3000 ms from the first of close triple clicks and opens the console", () => {
    renderShell();
    fireEvent.click(consoleButton());
    fireEvent.click(consoleButton()); // closed again
    [0, 1, 1].forEach(clickAfter);
    expect(screen.getByTitle("QUACK!")).toBeInTheDocument();
    expect(consoleButton()).toHaveTextContent("▼ CONSOLE");
    [1000, 1, 1].forEach(clickAfter);
    expect(ducks).toHaveLength(2);
    act(() => vi.advanceTimersByTime(1997));
    expect(screen.queryByTitle("QUACK!")).not.toBeNull();
    act(() => vi.advanceTimersByTime(1));
    expect(screen.queryByTitle("QUACK!")).toBeNull();
    expect(consoleButton()).toHaveTextContent("▼ CONSOLE");
  });
});
