import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ModRef, Profile } from "../types";
import { ProfilesTab } from "./ProfilesTab";
import type { ProfilesTabProps } from "./ProfilesTab";

const mod = (c: string): ModRef => ({ name: c, version: "1", hash: c.repeat(64), file_name: `${c}.dll` });
const FARM: Profile = { id: "p1", name: "Farm", mods: [] };
const CAVE: Profile = { id: "p2", name: "Cave", mods: [mod("a")] };
const TOWN: Profile = { id: "p3", name: "Town", mods: [mod("a"), mod("b")] };

let confirmMock: ReturnType<typeof vi.fn>;
beforeEach(() => {
  confirmMock = vi.fn(async () => true);
  vi.stubGlobal("confirm", confirmMock);
});
afterEach(() => vi.unstubAllGlobals());

function deferred() {
  let resolve!: () => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<void>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}

function setup(overrides: Partial<ProfilesTabProps> = {}) {
  const props: ProfilesTabProps = {
    profiles: [FARM, CAVE, TOWN],
    activeProfileId: "p1",
    onCreateProfile: vi.fn(async () => {}),
    onRenameProfile: vi.fn(async () => {}),
    onDeleteProfile: vi.fn(async () => {}),
    onSwitchProfile: vi.fn(async () => {}),
    onLog: vi.fn(),
    ...overrides,
  };
  render(<ProfilesTab {...props} />);
  return props;
}

const cardOf = (name: string) =>
  screen.getAllByTestId("profile-card").find((c) => within(c).queryByText(name) !== null)!;
const button = (name: string, profile: string) =>
  within(cardOf(profile)).getByRole("button", { name });
const createField = () => screen.getByPlaceholderText("Profile name…");

describe("ProfilesTab", () => {
  it("lists profiles with their mod counts and marks the active one", () => {
    setup();
    expect(within(cardOf("Farm")).getByText("0 mods")).toBeInTheDocument();
    expect(within(cardOf("Cave")).getByText("1 mod")).toBeInTheDocument();
    expect(within(cardOf("Town")).getByText("2 mods")).toBeInTheDocument();
    expect(within(cardOf("Farm")).getByText("● Active")).toBeInTheDocument();
    expect(within(cardOf("Farm")).queryByRole("button", { name: "Activate" })).toBeNull();
    expect(button("Activate", "Cave")).toBeEnabled();
  });

  it("shows the empty card without profiles", () => {
    setup({ profiles: [], activeProfileId: null });
    expect(screen.getByText("No profiles yet. Create one above!")).toBeInTheDocument();
  });

  it("creates with the trimmed name and ignores a blank one", async () => {
    const props = setup();
    const create = screen.getByRole("button", { name: "+ Create" });
    fireEvent.change(createField(), { target: { value: "   " } });
    expect(create).toBeDisabled();
    fireEvent.keyDown(createField(), { key: "Enter" });
    expect(props.onCreateProfile).not.toHaveBeenCalled();

    fireEvent.change(createField(), { target: { value: "  Farm 2 " } });
    await act(async () => fireEvent.keyDown(createField(), { key: "Enter" }));
    expect(props.onCreateProfile).toHaveBeenCalledWith("Farm 2");
    expect(createField()).toHaveValue("");
  });

  it("renames inline with the trimmed text; Cancel changes nothing", async () => {
    const props = setup();
    fireEvent.click(button("Rename", "Cave"));
    const field = screen.getByLabelText("New profile name");
    expect(field).toHaveValue("Cave");
    expect(field).toHaveFocus();
    const editingCard = field.closest<HTMLElement>('[data-testid="profile-card"]')!;
    expect(within(editingCard).getAllByRole("button").map((b) => b.textContent)).toEqual([
      "Save",
      "Cancel",
    ]);
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(screen.queryByLabelText("New profile name")).toBeNull();

    fireEvent.click(button("Rename", "Cave"));
    fireEvent.change(screen.getByLabelText("New profile name"), { target: { value: " Deep Cave " } });
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Save" })));
    expect(props.onRenameProfile).toHaveBeenCalledWith("p2", "Deep Cave");
    expect(screen.queryByLabelText("New profile name")).toBeNull();
  });

  it("holds renames, deletions and switches back while one runs, but not creation", async () => {
    const job = deferred();
    const props = setup({ onSwitchProfile: vi.fn(() => job.promise) });
    fireEvent.click(button("Activate", "Cave"));
    expect(props.onSwitchProfile).toHaveBeenCalledWith("p2");
    expect(within(cardOf("Cave")).getByText("⟳ Switching…")).toBeInTheDocument();
    expect(button("Switching…", "Cave")).toBeDisabled();
    for (const name of ["Rename", "Delete"]) {
      expect(button(name, "Cave")).toBeDisabled();
      expect(button(name, "Farm")).toBeDisabled();
    }
    expect(button("Activate", "Town")).toBeDisabled();
    fireEvent.change(createField(), { target: { value: "New" } });
    expect(screen.getByRole("button", { name: "+ Create" })).toBeEnabled();

    await act(async () => job.resolve());
    expect(button("Activate", "Cave")).toBeEnabled();
    expect(screen.queryByText("⟳ Switching…")).toBeNull();
  });

  it("asks before deleting and does nothing when the answer is no", async () => {
    let answer!: (yes: boolean) => void;
    confirmMock.mockImplementation(() => new Promise<boolean>((r) => (answer = r)));
    const props = setup();
    fireEvent.click(button("Delete", "Cave"));
    expect(confirmMock).toHaveBeenCalledWith("Delete this profile? This cannot be undone.");
    // Nothing starts while the dialog is open.
    expect(props.onDeleteProfile).not.toHaveBeenCalled();
    expect(button("Rename", "Town")).toBeEnabled();
    await act(async () => answer(false));
    expect(props.onDeleteProfile).not.toHaveBeenCalled();
    expect(props.onLog).not.toHaveBeenCalled();

    confirmMock.mockResolvedValue(true);
    await act(async () => fireEvent.click(button("Delete", "Cave")));
    expect(props.onDeleteProfile).toHaveBeenCalledWith("p2");
    expect(props.onLog).toHaveBeenCalledWith('Profile "Cave" deleted.');
  });

  it.each([
    ["create", "Failed to create profile.", "Create profile failed"],
    ["rename", "Failed to rename profile.", "Rename profile failed"],
    ["delete", "Failed to delete profile.", "Delete profile failed"],
    ["switch", "Failed to switch profile.", "Switch profile failed"],
  ])("a failed %s shows its fixed text instead of the command error", async (op, text, prefix) => {
    const fail = vi.fn(() => Promise.reject("Profile 'p2' not found"));
    const props = setup({
      onCreateProfile: fail,
      onRenameProfile: fail,
      onDeleteProfile: fail,
      onSwitchProfile: fail,
    });
    if (op === "rename") fireEvent.click(button("Rename", "Cave"));
    await act(async () => {
      if (op === "create") {
        fireEvent.change(createField(), { target: { value: "X" } });
        fireEvent.click(screen.getByRole("button", { name: "+ Create" }));
      } else if (op === "rename") {
        fireEvent.click(screen.getByRole("button", { name: "Save" }));
      } else if (op === "delete") {
        fireEvent.click(button("Delete", "Cave"));
      } else {
        fireEvent.click(button("Activate", "Cave"));
      }
    });
    expect(screen.getByText(`❌ ${text}`)).toBeInTheDocument();
    expect(props.onLog).toHaveBeenCalledWith(`❌ ${prefix}: ${text}`);
    if (op === "create") expect(createField()).toHaveValue("X");
    if (op === "rename") expect(screen.getByLabelText("New profile name")).toBeInTheDocument();
    if (op === "switch") expect(within(cardOf("Farm")).getByText("● Active")).toBeInTheDocument();
  });

  it("shows an error raised on the page with its own message", async () => {
    const props = setup({ onSwitchProfile: vi.fn(() => Promise.reject(new Error("bridge down"))) });
    await act(async () => fireEvent.click(button("Activate", "Town")));
    expect(screen.getByText("❌ bridge down")).toBeInTheDocument();
    expect(props.onLog).toHaveBeenCalledWith("❌ Switch profile failed: bridge down");
  });
});

// The tab over a stand-in for the store: a switch makes the profile active, a deletion removes it.
function LiveTab({ fail }: { fail?: boolean }) {
  const [profiles, setProfiles] = useState([FARM, CAVE, TOWN]);
  const [active, setActive] = useState<string | null>("p1");
  const settle = async () => {
    if (fail) throw "Failed";
  };
  return (
    <ProfilesTab
      profiles={profiles}
      activeProfileId={active}
      onCreateProfile={async () => {}}
      onRenameProfile={async () => settle()}
      onSwitchProfile={async (id) => {
        await settle();
        setActive(id);
      }}
      onDeleteProfile={async (id) => {
        await settle();
        setProfiles((ps) => ps.filter((p) => p.id !== id));
      }}
      onLog={() => {}}
    />
  );
}

// Acting from the keyboard: the focused control is pressed.
async function press(el: HTMLElement) {
  el.focus();
  await act(async () => fireEvent.click(el));
}

describe("ProfilesTab keeps the keyboard's place", () => {
  it.each([
    ["Escape in the field", () => fireEvent.keyDown(screen.getByLabelText("New profile name"), { key: "Escape" })],
    ["Escape on Save", () => fireEvent.keyDown(screen.getByRole("button", { name: "Save" }), { key: "Escape" })],
    ["Cancel", () => press(screen.getByRole("button", { name: "Cancel" }))],
  ])("%s ends a rename unchanged and returns to Rename", async (_, leave) => {
    const props = setup();
    await press(button("Rename", "Cave"));
    fireEvent.change(screen.getByLabelText("New profile name"), { target: { value: "Deep" } });
    await act(async () => void (await leave()));
    expect(screen.queryByLabelText("New profile name")).toBeNull();
    expect(props.onRenameProfile).not.toHaveBeenCalled();
    expect(button("Rename", "Cave")).toHaveFocus();
  });

  it("after a rename, back on Rename", async () => {
    render(<LiveTab />);
    await press(button("Rename", "Town"));
    await act(async () => fireEvent.keyDown(screen.getByLabelText("New profile name"), { key: "Enter" }));
    expect(button("Rename", "Town")).toHaveFocus();
  });

  it.each([
    ["Activate", false, "Rename", "Cave"],
    ["Activate", true, "Activate", "Cave"],
    ["Delete", false, "Activate", "Town"],
    ["Delete", true, "Delete", "Cave"],
  ])("after %s (failing: %s), on %s of %s", async (action, fail, control, card) => {
    render(<LiveTab fail={fail} />);
    await press(button(action, "Cave"));
    expect(button(control, card)).toHaveFocus();
  });

  it("after deleting the last card, on the one before", async () => {
    render(<LiveTab />);
    await press(button("Delete", "Town"));
    expect(button("Delete", "Cave")).toHaveFocus();
  });

  it("leaves the focus where the user moved it meanwhile", async () => {
    const job = deferred();
    setup({ onSwitchProfile: vi.fn(() => job.promise) });
    await press(button("Activate", "Cave"));
    createField().focus();
    await act(async () => job.resolve());
    expect(createField()).toHaveFocus();
  });
});
