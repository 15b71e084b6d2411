import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { invoke, openFileDialog, saveFileDialog } from "../host";
import type { AppState, ModRef, Profile } from "../types";
import { ConfigTab, downloadFileName, exportFileName } from "./ConfigTab";
import type { ConfigTabProps } from "./ConfigTab";

vi.mock("../host", () => ({
  invoke: vi.fn(),
  listen: vi.fn(),
  openFileDialog: vi.fn(),
  saveFileDialog: vi.fn(),
  httpFetch: vi.fn(),
}));
const invokeMock = vi.mocked(invoke);
const openMock = vi.mocked(openFileDialog);
const saveMock = vi.mocked(saveFileDialog);

const mod = (c: string, fileName: string): ModRef => ({
  name: `Mod ${c.toUpperCase()}`,
  version: "1.0",
  hash: c.repeat(64),
  file_name: fileName,
});
const FARM: Profile = { id: "old", name: "Farm", mods: [mod("a", "a.dll")] };
const JSON_FILTER = [{ name: "JSON Config", extensions: ["json"] }];

/** Commands answered from a table; a function entry gets the call's arguments. */
function answerCommands(table: Record<string, unknown>) {
  invokeMock.mockImplementation(async (cmd: string, args?: Record<string, unknown>) => {
    if (!(cmd in table)) throw new Error(`unexpected command ${cmd}`);
    const a = table[cmd];
    return typeof a === "function" ? a(args) : a;
  });
}

function setup(overrides: Partial<ConfigTabProps> = {}) {
  const props: ConfigTabProps = {
    activeProfile: FARM,
    profiles: [FARM],
    backendUrl: "http://127.0.0.1:5000/",
    onImportProfile: vi.fn(),
    onDownloadAndInstall: vi.fn(async () => {}),
    onLog: vi.fn(),
    ...overrides,
  };
  render(<ConfigTab {...props} />);
  return props;
}
const logs = (props: ConfigTabProps) => vi.mocked(props.onLog).mock.calls.map((c) => c[0]);

beforeEach(() => {
  invokeMock.mockReset();
  openMock.mockReset();
  saveMock.mockReset();
});

describe("file names", () => {
  it.each([
    ["Farm  Mods 2", "Farm_Mods_2_mods.json"],
    ["My Farm", "My_Farm_mods.json"],
    [" a\t\n b ", "_a_b__mods.json"],
    ["x\u00a0\u3000y", "x_y_mods.json"],
  ])("export of %j proposes %j", (name, file) => {
    expect(exportFileName(name)).toBe(file);
  });

  it.each([
    ["Big.zip_extracted", "Big.zip"],
    ["Big.ZIP_extracted", "Big.ZIP"],
    ["Big.zip", "Big.zip"],
    ["Big.dll", "Big.dll"],
    ["Big.dll_extracted", "Big.dll_extracted"],
    ["Big.zip.bak_extracted", "Big.zip.bak_extracted"],
    ["_extracted", "_extracted"],
  ])("a listed %j downloads as %j", (listed, fileName) => {
    expect(downloadFileName(listed)).toBe(fileName);
  });
});

describe("ConfigTab export", () => {
  it("writes the configuration text where the user chose", async () => {
    answerCommands({ export_profile_config: "{ config }", write_config_file: null });
    saveMock.mockResolvedValue("/home/u/Farm_mods.json");
    const props = setup();
    expect(screen.getByText(/Active profile:/)).toHaveTextContent("Active profile: Farm (1 mods)");
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "⬇ Export Config" })));

    expect(invokeMock).toHaveBeenNthCalledWith(1, "export_profile_config", { profileId: "old" });
    expect(saveMock).toHaveBeenCalledWith({ filters: JSON_FILTER, defaultPath: "Farm_mods.json" });
    expect(invokeMock).toHaveBeenNthCalledWith(2, "write_config_file", {
      path: "/home/u/Farm_mods.json",
      content: "{ config }",
    });
    expect(screen.getByText("✅ Config exported to: /home/u/Farm_mods.json")).toBeInTheDocument();
    expect(logs(props)).toEqual([
      'Exporting profile "Farm"…',
      '✅ Profile "Farm" exported to /home/u/Farm_mods.json.',
    ]);
  });

  it("writes nothing when the dialog is cancelled", async () => {
    answerCommands({ export_profile_config: "{}" });
    saveMock.mockResolvedValue(null);
    const props = setup();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "⬇ Export Config" })));
    expect(screen.getByText("Export cancelled.")).toBeInTheDocument();
    expect(logs(props)).toEqual(['Exporting profile "Farm"…', "Export cancelled."]);
    expect(invokeMock).toHaveBeenCalledTimes(1);
  });

  it("opens no dialog when the configuration cannot be made", async () => {
    invokeMock.mockRejectedValue("No such file or directory (os error 2)");
    const props = setup();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "⬇ Export Config" })));
    expect(screen.getByText("❌ Export failed.")).toBeInTheDocument();
    expect(logs(props)).toContain("❌ Export failed: Export failed.");
    expect(saveMock).not.toHaveBeenCalled();
  });

  it("is not offered without an active profile", () => {
    setup({ activeProfile: null });
    expect(screen.getByText("No active profile selected.")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "⬇ Export Config" })).toBeDisabled();
  });
});

describe("ConfigTab import", () => {
  const importButton = () => screen.getByRole("button", { name: "⬆ Import Config" });

  /** Sets up an import of `file` whose saved state adds `created` after the known profiles. */
  function importOf(file: unknown, created: Profile, overrides: Partial<ConfigTabProps> = {}) {
    const order: string[] = [];
    const stored = new Set<string>();
    openMock.mockResolvedValue("/home/u/in.json");
    answerCommands({
      read_config_file: typeof file === "string" ? file : JSON.stringify(file),
      is_mod_file_present: (a: { fileName: string; expectedHash: string }) => {
        order.push(`present ${a.fileName}`);
        return stored.has(`${a.fileName} ${a.expectedHash}`);
      },
    });
    const state: AppState = { active_profile_id: "old", profiles: [FARM, created], backend_url: "" };
    const onDownloadAndInstall = vi.fn<ConfigTabProps["onDownloadAndInstall"]>(
      async (_id, _url, fileName, ref, onProgress) => {
        order.push(`download ${fileName}`);
        onProgress?.(37);
        if (ref.hash === "c".repeat(64)) throw "HTTP status client error (404 Not Found)";
        stored.add(`${fileName} ${ref.hash}`);
      },
    );
    const props = setup({
      onImportProfile: vi.fn(async () => state),
      onDownloadAndInstall,
      ...overrides,
    });
    return { props, order, onDownloadAndInstall };
  }

  it("fetches each mod in turn and sums up what became of them", async () => {
    const mods = [mod("a", "a.dll"), mod("b", "b.zip_extracted"), mod("c", "c.dll")];
    const created: Profile = { id: "new", name: "Farm", mods };
    const { props, order, onDownloadAndInstall } = importOf({ id: "x", name: "Farm", mods }, created);
    await act(async () => fireEvent.click(importButton()));

    expect(openMock).toHaveBeenCalledWith({ filters: JSON_FILTER, multiple: false });
    expect(props.onImportProfile).toHaveBeenCalledWith({ id: "x", name: "Farm", mods });
    // One after another; the unpacked archive is fetched under its archive name.
    expect(order).toEqual([
      "present a.dll",
      "download a.dll",
      "present b.zip_extracted",
      "download b.zip",
      "present c.dll",
      "download c.dll",
    ]);
    const [id, url, , ref] = onDownloadAndInstall.mock.calls[1];
    expect([id, url, ref]).toEqual(["new", `http://127.0.0.1:5000/api/mods/${"b".repeat(64)}`, mods[1]]);

    const summary = '✅ Profile "Farm" imported. 2 mod(s) downloaded. ⚠️ 1 mod(s) could not be installed.';
    expect(screen.getByText(summary)).toBeInTheDocument();
    expect(screen.getAllByRole("listitem").map((li) => li.textContent)).toEqual([
      "✅ Mod A v1.0",
      "✅ Mod B v1.0",
      "⚠️ Mod C v1.0 — HTTP status client error (404 Not Found)",
    ]);
    expect(logs(props)).toEqual([
      "Starting profile import…",
      "Reading config file: /home/u/in.json",
      'Profile "Farm" created. Processing 3 mod(s)…',
      "Downloading Mod A v1.0… (1/3)",
      "✅ Mod A v1.0 downloaded and installed.",
      "Downloading Mod B v1.0… (2/3)",
      "✅ Mod B v1.0 downloaded and installed.",
      "Downloading Mod C v1.0… (3/3)",
      "❌ Mod C v1.0 failed: HTTP status client error (404 Not Found)",
      summary,
    ]);
    expect(importButton()).toBeEnabled();
  });

  it("shows the progress line of the mod being fetched", async () => {
    let finish!: () => void;
    const created: Profile = { id: "new", name: "Farm", mods: [mod("a", "a.dll")] };
    importOf({ name: "Farm", mods: [] }, created, {
      onDownloadAndInstall: vi.fn(async (_i, _u, _f, _r, onProgress) => {
        onProgress?.(42);
        await new Promise<void>((r) => (finish = r));
      }),
    });
    await act(async () => fireEvent.click(importButton()));
    expect(screen.getByText("Downloading Mod A v1.0… 42% (1/1)")).toHaveClass("sdv-blink");
    expect(screen.getByRole("button", { name: "Importing…" })).toBeDisabled();
    await act(async () => finish());
    expect(screen.queryByText(/42%/)).toBeNull();
  });

  it("skips a plain mod listed twice once its file is stored", async () => {
    const twice = [mod("a", "a.dll"), mod("a", "a.dll")];
    const { props, onDownloadAndInstall } = importOf(
      { name: "Farm", mods: twice },
      { id: "new", name: "Farm", mods: twice },
    );
    await act(async () => fireEvent.click(importButton()));
    expect(onDownloadAndInstall).toHaveBeenCalledTimes(1);
    expect(screen.getAllByRole("listitem")[1]).toHaveTextContent("⏭️ Mod A v1.0 — already installed");
    expect(logs(props)).toContain("⏭️ Mod A v1.0 — already installed, skipped.");
    expect(
      screen.getByText('✅ Profile "Farm" imported. 1 mod(s) downloaded. 1 already installed.'),
    ).toBeInTheDocument();
  });

  it("names the new profile as the native side saved it", async () => {
    const { props } = importOf({ name: "Farm", mods: [] }, { id: "new", name: "Farm (2)", mods: [] });
    await act(async () => fireEvent.click(importButton()));
    expect(screen.getByText('✅ Profile "Farm (2)" imported with no mods.')).toBeInTheDocument();
    expect(screen.queryAllByRole("listitem")).toEqual([]);
    expect(logs(props).at(-1)).toBe('Profile "Farm (2)" created. Processing 0 mod(s)…');
  });

  it.each([
    ["an array", "[]", "❌ Invalid config file format."],
    ["no mods", '{"name":"Farm"}', "❌ Invalid config file format."],
    ["an empty name", '{"name":"","mods":[]}', "❌ Invalid config file format."],
    ["text that is not JSON", "not json", /^❌ .+/],
  ])("refuses %s before any profile is made", async (_label, text, shown) => {
    const { props } = importOf(text, FARM);
    await act(async () => fireEvent.click(importButton()));
    expect(screen.getByText(shown)).toBeInTheDocument();
    expect(props.onImportProfile).not.toHaveBeenCalled();
    expect(logs(props).at(-1)).toMatch(/^❌ Import failed: /);
  });

  it("shows the fixed text when the native side refuses the configuration", async () => {
    const { props } = importOf({ name: "Farm", mods: [] }, FARM, {
      onImportProfile: vi.fn(() => Promise.reject("Failed to parse profile configuration: missing field `id`")),
    });
    await act(async () => fireEvent.click(importButton()));
    expect(screen.getByText("❌ Import failed.")).toBeInTheDocument();
    expect(logs(props).at(-1)).toBe("❌ Import failed: Import failed.");
  });

  it("stops when the dialog is cancelled", async () => {
    openMock.mockResolvedValue(null);
    const props = setup();
    await act(async () => fireEvent.click(importButton()));
    expect(screen.getByText("Import cancelled.")).toBeInTheDocument();
    expect(logs(props)).toEqual(["Starting profile import…", "Import cancelled."]);
    expect(invokeMock).not.toHaveBeenCalled();
  });
});
