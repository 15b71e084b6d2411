import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ServerModEntry } from "../repository";
import type { ModRef, Profile } from "../types";
import { formatSize } from "./formatSize";
import { BAD_LIST_MESSAGE, ModBrowserTab } from "./ModBrowserTab";
import type { ModBrowserTabProps } from "./ModBrowserTab";

const h = (c: string) => c.repeat(64);
const entry = (c: string, name: string): ServerModEntry => ({
  name,
  version: "1.0",
  size: 2048,
  hash: h(c),
  fileName: `${name}.zip`,
});
const MODS = [entry("a", "Alpha"), entry("b", "Beta"), entry("c", "Gamma")];
const ref = (e: ServerModEntry): ModRef => ({
  name: e.name,
  version: e.version,
  hash: e.hash,
  file_name: e.fileName,
});
const FARM: Profile = { id: "p-farm", name: "Farm", mods: [ref(MODS[0])] };
const CAVE: Profile = { id: "p-cave", name: "Cave", mods: [ref(MODS[1])] };

// Every drawing of a card formats its size once, which tells how many cards were drawn.
vi.mock("./formatSize", async (original) => {
  const real = await original<typeof import("./formatSize")>();
  return { formatSize: vi.fn(real.formatSize) };
});

const fetchMock = vi.fn<typeof fetch>();
let alertMock: ReturnType<typeof vi.fn>;

beforeEach(() => {
  fetchMock.mockReset();
  fetchMock.mockImplementation(async () => new Response(JSON.stringify(MODS), { status: 200 }));
  vi.stubGlobal("fetch", fetchMock);
  alertMock = vi.fn();
  vi.stubGlobal("alert", alertMock);
});
afterEach(() => vi.unstubAllGlobals());

function setup(overrides: Partial<ModBrowserTabProps> = {}) {
  const props: ModBrowserTabProps = {
    backendUrl: "http://127.0.0.1:5000/",
    activeProfile: FARM,
    profiles: [FARM, CAVE],
    onDownloadAndInstall: vi.fn(() => new Promise<void>(() => {})),
    onLog: vi.fn(),
    ...overrides,
  };
  const view = render(<ModBrowserTab {...props} />);
  return { props, view };
}

const card = (c: string) => screen.getByTestId(`mod-card-${h(c)}`);
const tick = (name: string) => fireEvent.click(screen.getByRole("checkbox", { name: `Select ${name}` }));
const menuButton = () => screen.getByRole("button", { expanded: false });
function choose(profileName: string) {
  fireEvent.click(menuButton());
  fireEvent.click(screen.getByRole("option", { name: profileName }));
}
function deferred() {
  let resolve!: () => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<void>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}

describe("ModBrowserTab list", () => {
  it("fetches on mount and shows one card per entry", async () => {
    const { props } = setup();
    expect(await screen.findByText("Alpha")).toBeInTheDocument();
    expect(fetchMock.mock.calls[0][0]).toBe("http://127.0.0.1:5000/api/mods");
    expect(within(card("b")).getByText("v1.0 · 2.0 KB")).toBeInTheDocument();
    expect(within(card("b")).getByTitle(`SHA-256: ${h("b")}`)).toHaveTextContent(h("b"));
    expect(props.onLog).toHaveBeenNthCalledWith(1, "Fetching mod list from server…");
    expect(props.onLog).toHaveBeenNthCalledWith(2, "Loaded 3 mod(s) from server.");
  });

  it("shows the empty card and no Install Selected for an empty list", async () => {
    fetchMock.mockImplementation(async () => new Response("[]"));
    setup();
    expect(
      await screen.findByText("No mods found on the server. Upload some mods first!"),
    ).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: /Install Selected/ })).toBeNull();
  });

  it.each([
    ["an object", { mods: MODS }, BAD_LIST_MESSAGE],
    ["incomplete entries", [{ name: "x", hash: h("x") }], BAD_LIST_MESSAGE],
    ["a server error", null, "Failed to list mods: Internal Server Error"],
  ])("keeps the last list and shows the error box for %s", async (_label, body, message) => {
    const { props } = setup();
    await screen.findByText("Alpha");
    fetchMock.mockImplementation(async () =>
      body === null
        ? new Response("", { status: 500, statusText: "Internal Server Error" })
        : new Response(JSON.stringify(body)),
    );
    fireEvent.click(screen.getByRole("button", { name: "↻ Refresh" }));
    expect(await screen.findByText(`⚠️ ${message}`)).toBeInTheDocument();
    expect(screen.getByText("Alpha")).toBeInTheDocument();
    expect(screen.queryByText(/No mods found/)).toBeNull();
    expect(props.onLog).toHaveBeenLastCalledWith(`Error loading mods: ${message}`);
  });
});

describe("ModBrowserTab target profile", () => {
  it("marks mods installed in the target profile and counts only the others", async () => {
    setup();
    await screen.findByText("Alpha");
    expect(card("a")).toHaveClass("sdv-mod-installed");
    expect(within(card("a")).queryByRole("checkbox")).toBeNull();
    expect(within(card("a")).getByText("✅ Installed")).toBeInTheDocument();

    tick("Beta");
    tick("Gamma");
    expect(screen.getByRole("button", { name: "⬇ Install Selected (2)" })).toBeInTheDocument();

    // Cave holds Beta: Beta is installed there, Alpha is not, and the count drops.
    choose("Cave");
    expect(menuButton()).toHaveTextContent("Cave");
    expect(card("b")).toHaveClass("sdv-mod-installed");
    expect(card("a")).not.toHaveClass("sdv-mod-installed");
    expect(screen.getByRole("button", { name: "⬇ Install Selected (1)" })).toBeInTheDocument();
  });

  it("falls back to the active profile when the empty entry is chosen", async () => {
    setup();
    await screen.findByText("Alpha");
    choose("Cave");
    choose("— Select profile —");
    expect(menuButton()).toHaveTextContent("Farm");
  });

  it("without an active profile offers no install and asks for a profile first", async () => {
    const { props } = setup({ activeProfile: null });
    await screen.findByText("Alpha");
    expect(menuButton()).toHaveTextContent("— Select profile —");
    for (const b of screen.getAllByRole("button", { name: "⬇ Install" })) expect(b).toBeDisabled();
    tick("Alpha");
    fireEvent.click(screen.getByRole("button", { name: "⬇ Install Selected (1)" }));
    expect(alertMock).toHaveBeenCalledWith("Please select or create a profile first.");
    expect(props.onDownloadAndInstall).not.toHaveBeenCalled();
  });

  it("closes the menu on a press outside it", async () => {
    setup();
    await screen.findByText("Alpha");
    fireEvent.click(menuButton());
    expect(screen.getByRole("listbox")).toBeInTheDocument();
    fireEvent.mouseDown(document.body);
    expect(screen.queryByRole("listbox")).toBeNull();
  });

  it("works from the keyboard like a native select", async () => {
    const many = Array.from({ length: 30 }, (_, i): Profile => ({ id: `p${i}`, name: `Profile ${i}`, mods: [] }));
    setup({ activeProfile: many[1], profiles: many });
    await screen.findByText("Alpha");
    const button = menuButton();
    const key = (k: string) => fireEvent.keyDown(button, { key: k });
    const highlighted = () => document.getElementById(button.getAttribute("aria-activedescendant") ?? "")?.textContent;

    key("ArrowDown");
    const list = screen.getByRole("listbox");
    expect(list).toHaveStyle({ overflowY: "auto" });
    expect(list.style.maxHeight).not.toBe("");
    expect(highlighted()).toBe("Profile 1");
    key("ArrowDown");
    key("ArrowDown");
    key("ArrowUp");
    expect(highlighted()).toBe("Profile 2");
    key("Enter");
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(button).toHaveTextContent("Profile 2");

    for (const closing of ["Escape", "Tab"]) {
      key("ArrowUp");
      key("Home");
      expect(highlighted()).toBe("— Select profile —");
      key(closing);
      expect(screen.queryByRole("listbox")).toBeNull();
      expect(button).toHaveTextContent("Profile 2");
    }
    key("ArrowDown");
    key("End");
    key("ArrowDown");
    expect(highlighted()).toBe("Profile 29");
  });
});

describe("ModBrowserTab menu and pointer", () => {
  it("follows a moving pointer but not the moves of a list scrolling under a resting one", async () => {
    const many = Array.from({ length: 30 }, (_, i): Profile => ({ id: `p${i}`, name: `Profile ${i}`, mods: [] }));
    setup({ activeProfile: many[1], profiles: many });
    await screen.findByText("Alpha");
    const button = menuButton();
    const highlighted = () => document.getElementById(button.getAttribute("aria-activedescendant") ?? "")?.textContent;
    const option = (name: string) => screen.getByRole("option", { name });

    fireEvent.keyDown(button, { key: "ArrowDown" });
    fireEvent.mouseMove(option("Profile 5"), { clientX: 40, clientY: 100 });
    expect(highlighted()).toBe("Profile 5");
    fireEvent.keyDown(button, { key: "ArrowDown" });
    // The list scrolled: the engine reports the resting pointer over another entry.
    fireEvent.mouseMove(option("Profile 6"), { clientX: 40, clientY: 100 });
    fireEvent.keyDown(button, { key: "ArrowDown" });
    expect(highlighted()).toBe("Profile 7");
    fireEvent.mouseMove(option("Profile 3"), { clientX: 40, clientY: 60 });
    expect(highlighted()).toBe("Profile 3");
  });

  it("keeps the focus on its button when an entry is pressed", async () => {
    setup();
    await screen.findByText("Alpha");
    fireEvent.click(menuButton());
    const press = fireEvent.mouseDown(screen.getByRole("option", { name: "Cave" }));
    expect(press).toBe(false);
  });
});

describe("ModBrowserTab installs", () => {
  it("shows progress, then the installed status, and logs around the store's lines", async () => {
    const job = deferred();
    const onDownloadAndInstall = vi.fn<ModBrowserTabProps["onDownloadAndInstall"]>(() => job.promise);
    const { props } = setup({ onDownloadAndInstall });
    await screen.findByText("Alpha");
    fireEvent.click(within(card("b")).getByRole("button", { name: "⬇ Install" }));

    const [profileId, url, fileName, modRef, onProgress] = onDownloadAndInstall.mock.calls[0];
    expect([profileId, url, fileName, modRef]).toEqual([
      "p-farm",
      `http://127.0.0.1:5000/api/mods/${h("b")}`,
      "Beta.zip",
      ref(MODS[1]),
    ]);
    expect(props.onLog).toHaveBeenLastCalledWith("Downloading Beta v1.0…");
    expect(within(card("b")).getByRole("button", { name: "…" })).toBeDisabled();
    expect(within(card("b")).getByRole("checkbox")).toBeDisabled();

    for (const [pct, line] of [
      [0, "Downloading…"],
      [42, "Downloading… 42%"],
      [100, "Downloading…"],
    ] as const) {
      act(() => onProgress!(pct));
      expect(within(card("b")).getByRole("progressbar").firstElementChild).toHaveStyle({
        width: `${pct}%`,
      });
      expect(within(card("b")).getByText(line, { exact: true })).toBeInTheDocument();
    }

    await act(async () => job.resolve());
    expect(within(card("b")).queryByRole("progressbar")).toBeNull();
    expect(props.onLog).toHaveBeenLastCalledWith("✅ Beta v1.0 installed.");
    expect(within(card("b")).getByText("✅ Installed")).toBeInTheDocument();
  });

  it("shows a failure as the mod's status and offers the install again", async () => {
    const onDownloadAndInstall = vi.fn(() => Promise.reject("HTTP status client error (404 Not Found)"));
    const { props } = setup({ onDownloadAndInstall });
    await screen.findByText("Alpha");
    fireEvent.click(within(card("c")).getByRole("button", { name: "⬇ Install" }));
    expect(
      await within(card("c")).findByText("❌ HTTP status client error (404 Not Found)"),
    ).toBeInTheDocument();
    expect(within(card("c")).getByRole("button", { name: "⬇ Install" })).toBeEnabled();
    expect(props.onLog).toHaveBeenLastCalledWith(
      "❌ Failed to install Gamma: HTTP status client error (404 Not Found)",
    );
  });

  it("starts every selected install at once and clears the selection", async () => {
    const jobs = [deferred(), deferred(), deferred()];
    let n = 0;
    const onDownloadAndInstall = vi.fn<ModBrowserTabProps["onDownloadAndInstall"]>(() => jobs[n++].promise);
    const empty: Profile = { id: "p-new", name: "New", mods: [] };
    const { props } = setup({ activeProfile: empty, profiles: [empty], onDownloadAndInstall });
    await screen.findByText("Alpha");
    tick("Alpha");
    tick("Beta");
    tick("Gamma");
    fireEvent.click(screen.getByRole("button", { name: "⬇ Install Selected (3)" }));

    expect(onDownloadAndInstall.mock.calls.map((c) => c[3].name)).toEqual(["Alpha", "Beta", "Gamma"]);
    expect(screen.queryByRole("button", { name: /Install Selected/ })).toBeNull();
    await act(async () => {
      jobs[1].reject("disk full");
      jobs[0].resolve();
      jobs[2].resolve();
    });
    expect(props.onLog).toHaveBeenCalledWith("✅ Alpha v1.0 installed.");
    expect(props.onLog).toHaveBeenCalledWith("❌ Failed to install Beta: disk full");
    expect(props.onLog).toHaveBeenCalledWith("✅ Gamma v1.0 installed.");
    for (const c of ["a", "b", "c"]) expect(within(card(c)).getByRole("checkbox")).not.toBeChecked();
  });
});

describe("ModBrowserTab with thousands of mods", () => {
  const MANY = Array.from({ length: 5000 }, (_, i) => entry(String(i).padStart(4, "0"), `Mod ${i}`));
  const names = () => screen.getAllByTestId(/^mod-card-/).map((c) => within(c).getByText(/^Mod \d+$/).textContent);

  // jsdom lays nothing out: give the scrolling main area a height and move its content with it.
  beforeEach(() => {
    vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockImplementation(function (this: HTMLElement) {
      return this.tagName === "MAIN" ? 600 : 0;
    });
    vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(function (this: HTMLElement) {
      const top = this.tagName === "MAIN" ? 0 : -(this.closest("main")?.scrollTop ?? 0);
      return { top, bottom: top, left: 0, right: 0, width: 0, height: 0, x: 0, y: top, toJSON: () => ({}) };
    });
    fetchMock.mockImplementation(async () => new Response(JSON.stringify(MANY)));
  });
  afterEach(() => vi.restoreAllMocks());

  function setupInMain(overrides: Partial<ModBrowserTabProps> = {}) {
    const onDownloadAndInstall = vi.fn<ModBrowserTabProps["onDownloadAndInstall"]>(() => new Promise(() => {}));
    render(
      <main style={{ overflowY: "scroll" }}>
        <ModBrowserTab
          backendUrl="http://127.0.0.1:5000/"
          activeProfile={FARM}
          profiles={[FARM]}
          onDownloadAndInstall={onDownloadAndInstall}
          onLog={vi.fn()}
          {...overrides}
        />
      </main>,
    );
    return onDownloadAndInstall;
  }

  it("draws only the cards in and near view, in the list's order, wherever it is scrolled", async () => {
    setupInMain();
    await screen.findByText("Mod 0");
    const first = names();
    expect(first.length).toBeLessThan(50);
    expect(first).toEqual(first.map((_, i) => `Mod ${i}`));

    const main = document.querySelector("main")!;
    main.scrollTop = 340_000;
    act(() => void main.dispatchEvent(new Event("scroll")));
    const later = names();
    expect(later.length).toBeLessThan(50);
    const start = Number(later[0]!.slice(4));
    expect(start).toBeGreaterThan(2000);
    expect(later).toEqual(later.map((_, i) => `Mod ${start + i}`));
  });

  it("a progress event or a tick draws only the card it concerns", async () => {
    const onDownloadAndInstall = setupInMain();
    await screen.findByText("Mod 0");
    fireEvent.click(within(screen.getByTestId(`mod-card-${h("0003")}`)).getByRole("button", { name: "⬇ Install" }));
    const onProgress = onDownloadAndInstall.mock.calls[0][4]!;
    const drawn = vi.mocked(formatSize).mock.calls.length;
    act(() => onProgress(42));
    expect(within(screen.getByTestId(`mod-card-${h("0003")}`)).getByText("Downloading… 42%")).toBeInTheDocument();
    expect(vi.mocked(formatSize).mock.calls.length - drawn).toBe(1);
    tick("Mod 5");
    expect(vi.mocked(formatSize).mock.calls.length - drawn).toBe(2);
    expect(screen.getByRole("button", { name: "⬇ Install Selected (1)" })).toBeInTheDocument();
  });
});

describe("ModBrowserTab keeps the keyboard's place", () => {
  const installButton = (c: string) => within(card(c)).getByRole("button", { name: "⬇ Install" });

  it("after an install, on the next card's tick box, as the button is gone", async () => {
    const job = deferred();
    const { props, view } = setup({ onDownloadAndInstall: vi.fn(() => job.promise) });
    await screen.findByText("Alpha");
    installButton("b").focus();
    fireEvent.click(installButton("b"));
    // The store's answer arrives with the mod in the profile, then the install ends.
    const farm = { ...FARM, mods: [...FARM.mods, ref(MODS[1])] };
    view.rerender(<ModBrowserTab {...props} activeProfile={farm} profiles={[farm, CAVE]} />);
    await act(async () => job.resolve());
    expect(within(card("b")).queryByRole("button", { name: "⬇ Install" })).toBeNull();
    expect(within(card("c")).getByRole("checkbox")).toHaveFocus();
  });
});
