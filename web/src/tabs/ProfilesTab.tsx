import { useRef, useState } from "react";
import type { CSSProperties } from "react";
import { messageOf } from "../repository";
import type { Profile } from "../types";
import { focusIsLost, focusPlace, returnFocus, useAfterRender } from "./focusPlace";
import { TabFrame } from "./TabFrame";

export interface ProfilesTabProps {
  profiles: Profile[];
  activeProfileId: string | null;
  onCreateProfile: (name: string) => Promise<void>;
  onRenameProfile: (profileId: string, newName: string) => Promise<void>;
  onDeleteProfile: (profileId: string) => Promise<void>;
  onSwitchProfile: (profileId: string) => Promise<void>;
  onLog: (message: string) => void;
}

export function modCountText(n: number): string {
  return `${n} mod${n === 1 ? "" : "s"}`;
}

const CARD_TRANSITION = "border-color 0.15s cubic-bezier(0.4, 0, 0.2, 1), background-color 0.15s cubic-bezier(0.4, 0, 0.2, 1), opacity 0.15s cubic-bezier(0.4, 0, 0.2, 1)";

function cardStyle(active: boolean, switching: boolean): CSSProperties {
  const style: CSSProperties = { transition: CARD_TRANSITION };
  if (active) {
    style.borderColor = "#f0c040";
    style.borderLeft = "4px solid #f0c040";
    style.background = "#1e3a52";
  }
  if (switching) {
    style.borderColor = "rgba(240,192,64,0.5)";
    style.opacity = 0.8;
  }
  return style;
}

/**
 * A key per card that stays with its profile when another one goes away, so that the controls of
 * the cards that stay (and the focus on them) are kept; a repeated id still gets a key of its own.
 */
function cardKeys(profiles: Profile[]): string[] {
  const seen = new Map<string, number>();
  return profiles.map((p) => {
    const n = seen.get(p.id) ?? 0;
    seen.set(p.id, n + 1);
    return `${n}:${p.id}`;
  });
}

export function ProfilesTab({
  profiles,
  activeProfileId,
  onCreateProfile,
  onRenameProfile,
  onDeleteProfile,
  onSwitchProfile,
  onLog,
}: ProfilesTabProps) {
  const [newName, setNewName] = useState("");
  const [creating, setCreating] = useState(false);
  const [editing, setEditing] = useState<string | null>(null);
  const [editText, setEditText] = useState("");
  const [busy, setBusy] = useState(false);
  const [switching, setSwitching] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const afterRender = useAfterRender();
  const renameButtons = useRef(new Map<string, HTMLButtonElement>());

  // Leaving the rename field hands the focus back to the Rename button that opened it.
  const leaveEditing = (profileId: string) => {
    setEditing(null);
    afterRender(() => {
      if (focusIsLost()) renameButtons.current.get(profileId)?.focus();
    });
  };

  // Command errors are bare texts; the tab shows its own fixed text in their place.
  const fail = (fallback: string, logPrefix: string, e: unknown) => {
    const message = messageOf(e) ?? fallback;
    setError(message);
    onLog(`❌ ${logPrefix}: ${message}`);
  };

  const create = async () => {
    const name = newName.trim();
    if (name === "") return;
    setCreating(true);
    setError(null);
    try {
      await onCreateProfile(name);
      setNewName("");
    } catch (e) {
      fail("Failed to create profile.", "Create profile failed", e);
    } finally {
      setCreating(false);
    }
  };

  const rename = async (profileId: string) => {
    const name = editText.trim();
    if (name === "") return;
    setBusy(true);
    try {
      await onRenameProfile(profileId, name);
      leaveEditing(profileId);
    } catch (e) {
      fail("Failed to rename profile.", "Rename profile failed", e);
    } finally {
      setBusy(false);
    }
  };

  const remove = async (profileId: string) => {
    // The name as listed when the button was pressed; the answer no longer holds the profile.
    const name = profiles.find((p) => p.id === profileId)?.name;
    // The host's confirm answers asynchronously; nothing may start before the user accepts.
    const accepted = await window.confirm("Delete this profile? This cannot be undone.");
    if (!accepted) return;
    const place = focusPlace();
    setBusy(true);
    try {
      await onDeleteProfile(profileId);
      onLog(`Profile "${name}" deleted.`);
    } catch (e) {
      fail("Failed to delete profile.", "Delete profile failed", e);
    } finally {
      setBusy(false);
      afterRender(() => returnFocus(place));
    }
  };

  const activate = async (profileId: string) => {
    const place = focusPlace();
    setSwitching(profileId);
    setBusy(true);
    setError(null);
    try {
      await onSwitchProfile(profileId);
    } catch (e) {
      fail("Failed to switch profile.", "Switch profile failed", e);
    } finally {
      setSwitching(null);
      setBusy(false);
      afterRender(() => returnFocus(place));
    }
  };

  const keys = cardKeys(profiles);

  return (
    <TabFrame title="👤 Profiles">
      <div className="sdv-card flex w-full max-w-[28rem] flex-col gap-2">
        <div className="text-sdv-muted" style={{ fontSize: "0.9rem" }}>
          Create a new mod profile
        </div>
        <div className="flex gap-2">
          <input
            className="sdv-input"
            style={{ flex: 1, minWidth: 0 }}
            placeholder="Profile name…"
            aria-label="Profile name"
            value={newName}
            onChange={(e) => setNewName(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") void create();
            }}
          />
          <button
            type="button"
            className="sdv-btn"
            disabled={creating || newName.trim() === ""}
            onClick={() => void create()}
          >
            {creating ? "…" : "+ Create"}
          </button>
        </div>
      </div>

      {error !== null && <div className="sdv-error">❌ {error}</div>}

      {profiles.length === 0 ? (
        <div className="sdv-card text-sdv-muted text-center" style={{ fontSize: "1rem" }}>
          No profiles yet. Create one above!
        </div>
      ) : (
        <div className="flex w-full max-w-[32rem] flex-col gap-3">
          {profiles.map((p, i) => {
            const isActive = p.id === activeProfileId;
            const isSwitching = p.id === switching;
            return (
              <div
                key={keys[i]}
                className="sdv-card flex items-center gap-3"
                style={cardStyle(isActive, isSwitching)}
                data-testid="profile-card"
              >
                {editing === p.id ? (
                  <div
                    className="flex flex-1 items-center gap-2"
                    onKeyDown={(e) => {
                      if (e.key !== "Escape") return;
                      e.preventDefault();
                      leaveEditing(p.id);
                    }}
                  >
                    <input
                      className="sdv-input"
                      style={{ flex: 1, minWidth: 0 }}
                      aria-label="New profile name"
                      autoFocus
                      value={editText}
                      onChange={(e) => setEditText(e.target.value)}
                      onKeyDown={(e) => {
                        if (e.key === "Enter") void rename(p.id);
                      }}
                    />
                    <button
                      type="button"
                      className="sdv-btn"
                      disabled={busy}
                      onClick={() => void rename(p.id)}
                    >
                      Save
                    </button>
                    <button
                      type="button"
                      className="sdv-btn-secondary"
                      onClick={() => leaveEditing(p.id)}
                    >
                      Cancel
                    </button>
                  </div>
                ) : (
                  <>
                    <div className="flex min-w-0 flex-1 flex-col gap-1">
                      <div className="flex flex-wrap items-center gap-2">
                        <span className="text-sdv-gold font-bold" style={{ fontSize: "1.05rem" }}>
                          {p.name}
                        </span>
                        {isActive && (
                          <span className="font-bold text-green-400" style={{ fontSize: "0.85rem" }}>
                            ● Active
                          </span>
                        )}
                        {isSwitching && (
                          <span className="sdv-pulse-gold" style={{ fontSize: "0.85rem" }}>
                            ⟳ Switching…
                          </span>
                        )}
                      </div>
                      <div className="text-sdv-muted" style={{ fontSize: "0.85rem" }}>
                        {modCountText(p.mods.length)}
                      </div>
                    </div>
                    <div className="flex shrink-0 gap-2">
                      {!isActive && (
                        <button
                          type="button"
                          className="sdv-btn"
                          disabled={busy}
                          onClick={() => void activate(p.id)}
                        >
                          {isSwitching ? "Switching…" : "Activate"}
                        </button>
                      )}
                      <button
                        ref={(el) => {
                          if (!el) return;
                          renameButtons.current.set(p.id, el);
                          return () => {
                            if (renameButtons.current.get(p.id) === el) renameButtons.current.delete(p.id);
                          };
                        }}
                        type="button"
                        className="sdv-btn-secondary"
                        disabled={busy || isSwitching}
                        onClick={() => {
                          setEditing(p.id);
                          setEditText(p.name);
                        }}
                      >
                        Rename
                      </button>
                      <button
                        type="button"
                        className="sdv-btn-danger"
                        disabled={busy || isSwitching}
                        onClick={() => void remove(p.id)}
                      >
                        Delete
                      </button>
                    </div>
                  </>
                )}
              </div>
            );
          })}
        </div>
      )}
    </TabFrame>
  );
}
