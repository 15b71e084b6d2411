import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { UploadTab, modNameFromFileName } from "./UploadTab";

const HASH = "f".repeat(64);
const fetchMock = vi.fn<typeof fetch>();

beforeEach(() => {
  fetchMock.mockReset();
  vi.stubGlobal("fetch", fetchMock);
});
afterEach(() => vi.unstubAllGlobals());

function answer(status: number, body: unknown, statusText = "") {
  return new Response(JSON.stringify(body), { status, statusText });
}

function setup() {
  const onLog = vi.fn();
  render(<UploadTab backendUrl="http://127.0.0.1:5000" onLog={onLog} />);
  return onLog;
}

const fileField = () => screen.getByLabelText("Mod File (.zip / .jar / .dll)") as HTMLInputElement;
const nameField = () => screen.getByLabelText("Mod Name") as HTMLInputElement;
const versionField = () => screen.getByLabelText("Version") as HTMLInputElement;
const pick = (name: string, bytes = 3) =>
  fireEvent.change(fileField(), { target: { files: [new File([new Uint8Array(bytes)], name)] } });
const type = (field: HTMLInputElement, text: string) => fireEvent.change(field, { target: { value: text } });

describe("modNameFromFileName", () => {
  it.each([
    ["My_Mod-1.2.zip", "My Mod 1.2"],
    [".zip", ""],
    ["archive.tar.gz", "archive.tar"],
    ["NoExtension", "NoExtension"],
    ["trailing.", "trailing."],
  ])("%j gives %j", (file, name) => {
    expect(modNameFromFileName(file)).toBe(name);
  });
});

describe("UploadTab", () => {
  it("offers the picker the mod extensions and fills the name only when it is empty", () => {
    setup();
    expect(fileField()).toHaveAttribute("accept", ".zip,.jar,.dll");
    expect(screen.getByRole("button", { name: "Upload Mod" })).toBeDisabled();
    pick("My_Mod-1.2.zip", 2048);
    expect(nameField().value).toBe("My Mod 1.2");
    expect(screen.getByText("My_Mod-1.2.zip (2.0 KB)")).toBeInTheDocument();
    type(nameField(), " ");
    pick("Other.zip");
    expect(nameField().value).toBe(" ");
  });

  it.each([
    ["a blank name", " ", "1.0", "Mod name is required."],
    ["a blank version", "Mod", "  ", "Version is required."],
  ])("refuses %s without sending or logging", (_label, name, version, message) => {
    const onLog = setup();
    pick("m.zip");
    type(nameField(), name);
    type(versionField(), version);
    fireEvent.click(screen.getByRole("button", { name: "Upload Mod" }));
    expect(screen.getByText(`❌ ${message}`)).toBeInTheDocument();
    expect(fetchMock).not.toHaveBeenCalled();
    expect(onLog).not.toHaveBeenCalled();
  });

  it("sends trimmed texts, shows a new upload and starts over with Upload Another", async () => {
    let release!: (r: Response) => void;
    fetchMock.mockImplementation(() => new Promise((r) => (release = r)));
    const onLog = setup();
    pick("Cool.zip");
    type(nameField(), "  Cool Mod ");
    type(versionField(), " 2.0 ");
    fireEvent.click(screen.getByRole("button", { name: "Upload Mod" }));

    expect(screen.getByRole("button", { name: "Uploading…" })).toBeDisabled();
    expect(screen.getByRole("progressbar", { name: "Uploading" })).toBeInTheDocument();
    expect(onLog).toHaveBeenLastCalledWith("Uploading Cool Mod v2.0 (Cool.zip)…");
    const form = fetchMock.mock.calls[0][1]?.body as FormData;
    expect([form.get("name"), form.get("version")]).toEqual(["Cool Mod", "2.0"]);
    expect([nameField().value, versionField().value]).toEqual(["  Cool Mod ", " 2.0 "]);

    await act(async () => release(answer(201, { name: "Cool Mod", version: "2.0", size: 3, hash: HASH, fileName: "Cool.zip" })));
    expect(screen.getByText("✅ Upload successful!")).toBeInTheDocument();
    expect(screen.getByText(HASH)).toBeInTheDocument();
    expect(onLog).toHaveBeenLastCalledWith(`✅ Uploaded Cool Mod v2.0. SHA-256: ${HASH}`);

    fireEvent.click(screen.getByRole("button", { name: "⬆️ Upload Another" }));
    expect(fileField().files?.length ?? 0).toBe(0);
    expect([nameField().value, versionField().value]).toEqual(["", ""]);
    expect(screen.queryByText("✅ Upload successful!")).toBeNull();
    expect(screen.getByRole("button", { name: "Upload Mod" })).toBeDisabled();
  });

  it.each([
    [
      "a duplicate",
      () => answer(200, { name: "Old", version: "1", size: 3, hash: HASH, fileName: "o.zip" }),
      "⚠️ Mod already exists on server (same hash — not re-uploaded).",
      "⚠️ M v1 already exists on server (duplicate hash).",
    ],
    [
      "a refusal with a reason",
      () => answer(400, { error: "Missing part: file" }, "Bad Request"),
      "❌ Missing part: file",
      "❌ Upload failed: Missing part: file",
    ],
    [
      "no server",
      () => Promise.reject(new TypeError("Could not connect")),
      "❌ Network error during upload",
      "❌ Upload failed: Network error during upload",
    ],
  ])("shows %s", async (_label, reply, shown, logged) => {
    fetchMock.mockImplementation(reply as () => Promise<Response>);
    const onLog = setup();
    pick("m.zip");
    type(nameField(), "M");
    type(versionField(), "1");
    fireEvent.click(screen.getByRole("button", { name: "Upload Mod" }));
    expect(await screen.findByText(shown)).toBeInTheDocument();
    expect(onLog).toHaveBeenLastCalledWith(logged);
  });
});
