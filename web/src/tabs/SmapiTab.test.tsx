import { act, fireEvent, render, screen } from "@testing-library/react";
import { useState, useSyncExternalStore } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { AppStateStore } from "../store/AppStateStore";
import { flush, resetHost, type HostMock } from "../test/hostMock";
import type { SmapiInfo } from "../types";
import { SmapiTab } from "./SmapiTab";
import { compareVersions, latestVersionFrom } from "./smapiRelease";

vi.mock("../host", () => import("../test/hostMock").then((m) => m.hostModule));

describe("compareVersions", () => {
  it.each([
    ["4.1.10", "4.1.9", 1],
    ["4.1", "4.1.0", 0],
    ["v4.0.0", "4.0.0", 0],
    ["4.0.0-beta.1", "4.0.0", 1],
    ["V4", "4", -1],
    ["4.1.9", "4.1.10", -1],
    [" +3.x", "3", 0],
    ["", "0.0", 0],
  ])("%j against %j", (a, b, sign) => {
    expect(Math.sign(compareVersions(a, b))).toBe(sign);
  });
});

describe("latest version of a release answer", () => {
  it.each([
    [{ tag_name: "v4.1.10" }, "4.1.10"],
    [{ tag_name: "4.1.10" }, "4.1.10"],
    [{ tag_name: "vv2" }, "v2"],
    [{ tag_name: "V2" }, "V2"],
    [{ tag_name: "v" }, null],
    [{ tag_name: null }, null],
    [{ name: "x" }, null],
  ])("%j gives %j", (release, version) => {
    expect(latestVersionFrom(release)).toBe(version);
  });

  it.each([[[]], [null], ["v1"], [{ tag_name: 5 }]])("%j is refused", (release) => {
    expect(() => latestVersionFrom(release)).toThrow();
  });
});

let host: HostMock;
let lines: string[];

function response(status: number, body: string) {
  return { ok: status >= 200 && status < 300, status, statusText: "", headers: {}, text: async () => body };
}

let store: AppStateStore;

// The tab wired to a real store, as the page wires it.
function Harness() {
  const [tabStore] = useState(() => (store = new AppStateStore((m) => lines.push(m))));
  const { smapiInfo } = useSyncExternalStore(tabStore.subscribe, tabStore.getSnapshot);
  return <SmapiTab smapiInfo={smapiInfo} onDetectSmapi={tabStore.detectSmapi} onLog={(m) => lines.push(m)} />;
}

async function mount(info: SmapiInfo | "fails", release: ReturnType<typeof response> | string = response(200, '{"tag_name":"v4.1.10"}')) {
  if (typeof release === "string") host.httpFetch.mockRejectedValue(release);
  else host.httpFetch.mockResolvedValue(release);
  const view = render(<Harness />);
  expect(screen.getByText("Checking for SMAPI installation…")).toBeInTheDocument();
  expect(screen.getByRole("button", { name: "Checking…" })).toBeDisabled();
  await act(async () => {
    const call = host.pending("detect_smapi");
    if (info === "fails") call.reject("boom");
    else call.resolve(info);
    await flush();
  });
  return view;
}

const installed = (version: string | null): SmapiInfo => ({ installed: true, version, path: "/g/StardewModdingAPI" });
const absent: SmapiInfo = { installed: false, version: null, path: null };
const text = () => document.body.textContent ?? "";

beforeEach(() => {
  host = resetHost();
  lines = [];
});

describe("SmapiTab status", () => {
  it("looks up the release with only the Accept header", async () => {
    await mount(absent);
    expect(host.httpFetch).toHaveBeenCalledWith("https://api.github.com/repos/Oberwyn/SMAPI/releases/latest", {
      method: "GET",
      headers: { Accept: "application/vnd.github+json" },
    });
    expect(lines).toEqual(["SMAPI not detected.", "Latest SMAPI version: 4.1.10."]);
    expect(screen.getByRole("link", { name: "or download manually from GitHub" })).toHaveAttribute(
      "target",
      "_blank",
    );
  });

  it.each([
    ["outdated", installed("4.1.9"), "SMAPI is outdated", "Installed: 4.1.9 · Latest: 4.1.10", "⬇ Update SMAPI Automatically"],
    ["up to date", installed("4.1.10"), "SMAPI is installed and up-to-date", "Version: 4.1.10 (latest)", null],
    ["newer than latest", installed("5.0.0"), "SMAPI is installed and up-to-date", "Version: 5.0.0 (latest)", null],
    ["installed without version", installed(null), "SMAPI is installed", null, null],
    ["not detected", absent, "SMAPI not detected", "You need SMAPI to run mods.", "⬇ Install SMAPI 4.1.10 Automatically"],
    ["detection failed", "fails" as const, "SMAPI not detected", null, "⬇ Install SMAPI 4.1.10 Automatically"],
  ])("%s", async (_, info, headline, line, button) => {
    await mount(info);
    // The page's one yellow and one green, as the header badge uses them.
    const warning = headline === "SMAPI is outdated" || headline === "SMAPI not detected";
    expect(screen.getByText(headline)).toHaveClass(warning ? "text-yellow-400" : "text-green-400");
    if (line) expect(text()).toContain(line);
    if (info !== "fails" && info.installed) expect(text()).toContain("Path: /g/StardewModdingAPI");
    if (headline === "SMAPI is installed") expect(text()).not.toContain("Version:");
    const actions = screen.queryAllByRole("button").filter((b) => b.textContent?.startsWith("⬇"));
    expect(actions.map((b) => b.textContent)).toEqual(button ? [button] : []);
    actions.forEach((b) => expect(b).toBeEnabled());
    if (info === "fails") expect(lines[0]).toBe("SMAPI detection failed.");
  });

  it.each([
    ["403", response(403, ""), "Could not fetch latest SMAPI version (HTTP 403)."],
    ["a refusal", "Url not allowed on the configured scope: https://api.github.com/x", "Could not fetch latest SMAPI version: Url not allowed on the configured scope: https://api.github.com/x"],
    ["a body that is not JSON", response(200, "<html>"), /^Could not fetch latest SMAPI version: .+/],
    ["no tag_name", response(200, "{}"), null],
  ])("a lookup answered with %s leaves the install button disabled", async (_, release, line) => {
    await mount(absent, release);
    const lookupLines = lines.filter((l) => l !== "SMAPI not detected.");
    expect(lookupLines).toEqual(line === null ? [] : [line instanceof RegExp ? expect.stringMatching(line) : line]);
    expect(screen.getByRole("button", { name: "⬇ Install SMAPI Automatically" })).toBeDisabled();
    expect(screen.getByRole("button", { name: "↻ Re-check" })).toBeEnabled();
  });
});

describe("SmapiTab installation", () => {
  async function startInstall(info: SmapiInfo) {
    const view = await mount(info);
    fireEvent.click(screen.getByRole("button", { name: /^⬇/ }));
    await act(flush);
    return Object.assign(host.pending("download_and_install_smapi"), { unmount: view.unmount });
  }
  const progressFill = () => screen.getByTestId("smapi-progress").firstElementChild!;

  it("shows progress, then the result after the detection that follows", async () => {
    const call = await startInstall(absent);
    expect(call.args).toEqual({ url: "https://github.com/Oberwyn/SMAPI/releases/download/4.1.10/SMAPI-4.1.10-installer.zip" });
    expect(screen.getByRole("button", { name: "Installing…" })).toBeDisabled();
    expect(screen.getByRole("button", { name: "↻ Re-check" })).toBeDisabled();
    const view = () => [screen.getByTestId("smapi-progress").previousSibling?.textContent, progressFill().className];
    expect(view()).toEqual(["Downloading…", "sdv-progress-fill sdv-progress-indeterminate"]);
    act(() => {
      host.emit("download-progress", { hash: "smapi", pct: 99 });
      host.emit("download-progress", { hash: "h1", pct: 100 });
    });
    expect(view()).toEqual(["Downloading…", "sdv-progress-fill sdv-progress-indeterminate"]);
    act(() => host.emit("download-progress", { hash: "smapi", pct: 100 }));
    expect(view()).toEqual(["Installing…", "sdv-progress-fill"]);
    expect(text()).not.toMatch(/\d+%/);

    await act(async () => {
      call.resolve(null);
      await flush();
    });
    expect(screen.queryByText(/installed successfully/)).toBeNull();
    expect(screen.getByRole("button", { name: "Installing…" })).toBeInTheDocument();
    await act(async () => {
      host.pending("detect_smapi").resolve(installed("4.1.10"));
      await flush();
    });
    expect(screen.getByText("✅ SMAPI 4.1.10 installed successfully!")).toHaveClass("sdv-success");
    expect(screen.getByText("SMAPI is installed and up-to-date")).toBeInTheDocument();
    expect(screen.queryByTestId("smapi-progress")).toBeNull();
    expect(host.listeners("download-progress")).toBe(0);
    expect(lines.slice(2)).toEqual([
      "Downloading SMAPI v4.1.10…",
      "✅ SMAPI v4.1.10 installed successfully.",
      "SMAPI detected: v4.1.10.",
    ]);
  });

  it("shows and logs the command error of a failed update", async () => {
    const call = await startInstall(installed("4.1.9"));
    expect(screen.getByRole("button", { name: "Updating…" })).toBeDisabled();
    await act(async () => {
      call.reject("Invalid SMAPI installer: install.dat not found");
      await flush();
    });
    expect(screen.getByText("❌ Invalid SMAPI installer: install.dat not found")).toHaveClass("sdv-error");
    expect(lines.at(-1)).toBe("❌ SMAPI installation failed: Invalid SMAPI installer: install.dat not found");
    expect(screen.getByRole("button", { name: "⬇ Update SMAPI Automatically" })).toBeEnabled();
    expect(host.listeners("download-progress")).toBe(0);
  });

  it.each([
    ["succeeds", (c: { resolve: (v: unknown) => void }) => c.resolve(null), ["✅ SMAPI v4.1.10 installed successfully.", "SMAPI detected: v4.1.10."]],
    ["fails", (c: { reject: (e: unknown) => void }) => c.reject("network down"), ["❌ SMAPI installation failed: network down"]],
  ])("an installation that %s after the tab was left still reaches the console and the status", async (_, end, after) => {
    const call = await startInstall(absent);
    const before = [...lines];
    call.unmount();
    await act(async () => {
      end(call);
      await flush();
      if (after.length > 1) host.pending("detect_smapi").resolve(installed("4.1.10"));
      await flush();
    });
    expect(lines).toEqual([...before, ...after]);
    expect(store.getSnapshot().smapiInfo).toEqual(after.length > 1 ? installed("4.1.10") : absent);
    expect(host.listeners("download-progress")).toBe(0);
  });

  it("a lookup that ends after the tab was left is still logged", async () => {
    let answer!: (r: unknown) => void;
    host.httpFetch.mockReturnValue(new Promise((r) => (answer = r)));
    const view = render(<Harness />);
    view.unmount();
    await act(async () => {
      answer(response(200, '{"tag_name":"v4.2.0"}'));
      host.pending("detect_smapi").resolve(installed("4.2.0"));
      await flush();
    });
    expect(lines.sort()).toEqual(["Latest SMAPI version: 4.2.0.", "SMAPI detected: v4.2.0."]);
  });

  it("a refused progress subscription is logged and the previous status returns", async () => {
    await mount(absent);
    host.listen.mockRejectedValueOnce("event plugin refused");
    fireEvent.click(screen.getByRole("button", { name: "⬇ Install SMAPI 4.1.10 Automatically" }));
    await act(flush);
    expect(lines.slice(-2)).toEqual(["Downloading SMAPI v4.1.10…", "❌ SMAPI installation failed: event plugin refused"]);
    expect(screen.getByRole("button", { name: "⬇ Install SMAPI 4.1.10 Automatically" })).toBeEnabled();
    expect(screen.getByRole("button", { name: "↻ Re-check" })).toBeEnabled();
    expect(screen.queryByTestId("smapi-progress")).toBeNull();
    expect(host.calls.some((c) => c.cmd === "download_and_install_smapi")).toBe(false);
  });

  it.each([
    ["not detected", absent, "SMAPI not detected"],
    ["outdated", installed("4.1.9"), "SMAPI is outdated"],
    ["still installed", installed("4.1.10"), null],
  ])("the success box goes when a later detection says %s", async (_, later, headline) => {
    const call = await startInstall(absent);
    await act(async () => {
      call.resolve(null);
      await flush();
      host.pending("detect_smapi").resolve(installed("4.1.10"));
      await flush();
    });
    expect(screen.getByText("✅ SMAPI 4.1.10 installed successfully!")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "↻ Re-check" }));
    await act(async () => {
      host.pending("detect_smapi").resolve(later);
      await flush();
    });
    if (headline) expect(screen.getByText(headline)).toBeInTheDocument();
    expect(screen.queryByText("✅ SMAPI 4.1.10 installed successfully!") === null).toBe(headline !== null);
  });
});
