import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import App from "./App";
import { flush, resetHost, type HostMock } from "./test/hostMock";
import type { AppState } from "./types";

vi.mock("./host", () => import("./test/hostMock").then((m) => m.hostModule));

// Each tab is replaced by a probe that records the properties App gives it.
const seen = vi.hoisted(() => ({
  props: {} as Record<string, Record<string, unknown>>,
  renders: {} as Record<string, number>,
}));
vi.mock("./tabs/ModBrowserTab", () => ({ ModBrowserTab: probe("mods") }));
vi.mock("./tabs/UploadTab", () => ({ UploadTab: probe("upload") }));
vi.mock("./tabs/ProfilesTab", () => ({ ProfilesTab: probe("profiles") }));
vi.mock("./tabs/ConfigTab", () => ({ ConfigTab: probe("config") }));
vi.mock("./tabs/SmapiTab", () => ({ SmapiTab: probe("smapi") }));
vi.mock("./tabs/SettingsTab", () => ({ SettingsTab: probe("settings") }));
function probe(id: string) {
  return function Probe(props: Record<string, unknown>) {
    seen.props[id] = props;
    seen.renders[id] = (seen.renders[id] ?? 0) + 1;
    return <div data-testid="tab">{id}</div>;
  };
}

const loaded: AppState = {
  active_profile_id: "p2",
  profiles: [
    { id: "p1", name: "Farm", mods: [] },
    { id: "p2", name: "Cave", mods: [] },
  ],
  backend_url: "http://srv:5000",
};

let host: HostMock;
beforeEach(() => {
  host = resetHost();
  seen.props = {};
  seen.renders = {};
});

async function startApp() {
  render(<App />);
  await act(async () => {
    host.pending("load_profiles").resolve(loaded);
    host.pending("detect_smapi").resolve({ installed: true, version: "4.1.10", path: "/g" });
    await flush();
  });
}

const tabButton = (label: string) => screen.getByRole("button", { name: new RegExp(label) });

describe("App", () => {
  it("shows the splash until the state has loaded, then the Mod Browser", async () => {
    render(<App />);
    expect(screen.getByText("Loading…")).toBeInTheDocument();
    expect(screen.getByText("QUILLMOSS")).toBeInTheDocument();
    await act(async () => {
      host.pending("load_profiles").reject("no bridge");
      await flush();
    });
    expect(screen.queryByText("Loading…")).toBeNull();
    expect(screen.getByTestId("tab")).toHaveTextContent("mods");
    expect(screen.getByRole("heading", { name: "FERNCOVE" })).toBeInTheDocument();
  });

  it("gives each tab exactly its properties", async () => {
    await startApp();
    const tabs: [string, string, string[]][] = [
      ["mods", "Mod Browser", ["backendUrl", "activeProfile", "profiles", "onDownloadAndInstall", "onLog"]],
      ["upload", "Upload Mod", ["backendUrl", "onLog"]],
      [
        "profiles",
        "Profiles",
        ["profiles", "activeProfileId", "onCreateProfile", "onRenameProfile", "onDeleteProfile", "onSwitchProfile", "onLog"],
      ],
      ["config", "Config", ["activeProfile", "profiles", "backendUrl", "onImportProfile", "onDownloadAndInstall", "onLog"]],
      ["smapi", "SMAPI", ["smapiInfo", "onDetectSmapi", "onLog"]],
      ["settings", "Settings", ["backendUrl", "onBackendUrlChange"]],
    ];
    for (const [id, label, keys] of tabs) {
      fireEvent.click(tabButton(label));
      expect(screen.getAllByTestId("tab").map((t) => t.textContent)).toEqual([id]);
      const props = seen.props[id];
      expect(Object.keys(props).sort()).toEqual([...keys].sort());
      const expected: Record<string, unknown> = {
        backendUrl: "http://srv:5000",
        activeProfile: loaded.profiles[1],
        profiles: loaded.profiles,
        activeProfileId: "p2",
        smapiInfo: { installed: true, version: "4.1.10", path: "/g" },
      };
      for (const k of keys) {
        if (k in expected) expect(props[k]).toEqual(expected[k]);
        else expect(props[k]).toBeTypeOf("function");
      }
    }
  });

  it("logs the duck's message and the store's lines to one console", async () => {
    await startApp();
    const onLog = seen.props.mods.onLog as (m: string) => void;
    act(() => {
      onLog("from a tab");
      window.dispatchEvent(new CustomEvent("sdv:duck", { detail: "QUACK!" }));
    });
    fireEvent.click(screen.getByRole("button", { name: "► CONSOLE" }));
    const lines = [...screen.getByTestId("console-lines").querySelectorAll("[data-console-line]")].map((l) => l.textContent!.slice(11));
    expect(lines).toEqual(["Loading profiles…", "Loaded 2 profile(s). Active: Cave.", "SMAPI detected: v4.1.10.", "from a tab", "QUACK!"]);
  });

  it("a console line redraws only the console, not the tab", async () => {
    await startApp();
    fireEvent.click(screen.getByRole("button", { name: "► CONSOLE" }));
    const renders = seen.renders.mods;
    act(() => (seen.props.mods.onLog as (m: string) => void)("from a tab"));
    expect(screen.getByText(/from a tab$/)).toBeInTheDocument();
    expect(seen.renders.mods).toBe(renders);
  });

  it("sends the Settings address through the store", async () => {
    await startApp();
    fireEvent.click(tabButton("Settings"));
    const change = seen.props.settings.onBackendUrlChange as (u: string) => Promise<void>;
    let done!: Promise<void>;
    act(() => {
      done = change("http://other");
    });
    expect(seen.props.settings.backendUrl).toBe("http://other");
    await act(async () => {
      await flush();
      host.pending("load_profiles").resolve(loaded);
      await flush();
      host.pending("save_state_cmd").resolve(null);
      await done;
    });
  });

  it("the badge shows the SMAPI tab's latest detection", async () => {
    await startApp();
    expect(screen.getByTitle("SMAPI 4.1.10")).toHaveTextContent("✓");
    fireEvent.click(tabButton("SMAPI"));
    const detect = seen.props.smapi.onDetectSmapi as () => Promise<unknown>;
    await act(async () => {
      const done = detect();
      host.pending("detect_smapi").resolve({ installed: true, version: "4.1.11", path: "/g" });
      await done;
    });
    expect(seen.props.smapi.smapiInfo).toEqual({ installed: true, version: "4.1.11", path: "/g" });
    expect(screen.getByTitle("SMAPI 4.1.11")).toHaveTextContent("✓");
  });
});
