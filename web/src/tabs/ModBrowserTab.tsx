import { memo, useCallback, useEffect, useId, useMemo, useRef, useState } from "react";
import type { KeyboardEvent as ReactKeyboardEvent } from "react";
import { RepositoryClient, failureText, isServerModEntryList, messageOf } from "../repository";
import type { ServerModEntry } from "../repository";
import type { DownloadAndInstall, ModRef, Profile } from "../types";
import { focusPlace, returnFocus, useAfterRender } from "./focusPlace";
import { formatSize } from "./formatSize";
import { WindowedList } from "./WindowedList";

export interface ModBrowserTabProps {
  backendUrl: string;
  activeProfile: Profile | null;
  profiles: Profile[];
  onDownloadAndInstall: DownloadAndInstall;
  onLog: (message: string) => void;
}

interface InstallStatus {
  text: string;
  pct: number;
}

const NO_PROFILE = "— Select profile —";
const NEED_PROFILE = "Please select or create a profile first.";
export const BAD_LIST_MESSAGE = "The server's answer is not a list of mods.";
// The room between two cards: the tab column's gap (1rem).
const CARD_GAP_PX = 16;

function toModRef(entry: ServerModEntry): ModRef {
  return { name: entry.name, version: entry.version, hash: entry.hash, file_name: entry.fileName };
}

/**
 * The target actually used: an empty choice falls back to the active profile, so
 * "— Select profile —" only sticks while no profile is active.
 */
export function effectiveTarget(chosen: string, activeProfile: Profile | null): string {
  return chosen === "" && activeProfile ? activeProfile.id : chosen;
}

export function ModBrowserTab({
  backendUrl,
  activeProfile,
  profiles,
  onDownloadAndInstall,
  onLog,
}: ModBrowserTabProps) {
  const [mods, setMods] = useState<ServerModEntry[]>([]);
  const [loading, setLoading] = useState(false);
  const [listError, setListError] = useState<string | null>(null);
  const [installing, setInstalling] = useState<ReadonlySet<string>>(new Set());
  const [statuses, setStatuses] = useState<Readonly<Record<string, InstallStatus>>>({});
  const [selection, setSelection] = useState<ReadonlySet<string>>(new Set());
  const [chosenTarget, setChosenTarget] = useState(activeProfile?.id ?? "");
  const [menuOpen, setMenuOpen] = useState(false);

  const client = useMemo(() => new RepositoryClient(backendUrl), [backendUrl]);
  const afterRender = useAfterRender();
  const target = effectiveTarget(chosenTarget, activeProfile);
  const targetProfile = profiles.find((p) => p.id === target);
  // Installed means: the target profile (looked up by id) holds a mod of that hash.
  const installedHashes = useMemo(
    () => new Set(profiles.find((p) => p.id === target)?.mods.map((m) => m.hash) ?? []),
    [profiles, target],
  );
  const installed = (hash: string) => installedHashes.has(hash);

  // The list is fetched on mount and when the server address changes, not when a parent hands
  // down a new log function.
  const logRef = useRef(onLog);
  useEffect(() => {
    logRef.current = onLog;
  }, [onLog]);

  const fetchList = useCallback(async () => {
    const log = logRef.current;
    log("Fetching mod list from server…");
    setLoading(true);
    setListError(null);
    try {
      const answer: unknown = await client.listMods();
      if (!isServerModEntryList(answer)) throw new Error(BAD_LIST_MESSAGE);
      setMods(answer);
      log(`Loaded ${answer.length} mod(s) from server.`);
    } catch (e) {
      const message = messageOf(e) ?? "Failed to connect to backend.";
      setListError(message);
      log(`Error loading mods: ${message}`);
    } finally {
      setLoading(false);
    }
  }, [client]);

  useEffect(() => {
    void fetchList();
  }, [fetchList]);

  const setStatus = (hash: string, text: string, pct: number) =>
    setStatuses((s) => ({ ...s, [hash]: { text, pct } }));

  const installOne = async (entry: ServerModEntry, profileId: string) => {
    const { hash, name, version } = entry;
    setInstalling((s) => new Set(s).add(hash));
    setStatus(hash, "Downloading…", 0);
    onLog(`Downloading ${name} v${version}…`);
    try {
      await onDownloadAndInstall(
        profileId,
        client.getDownloadUrl(hash),
        entry.fileName,
        toModRef(entry),
        (pct) => setStatus(hash, "Downloading…", pct),
      );
      setStatus(hash, "✅ Installed", 100);
      onLog(`✅ ${name} v${version} installed.`);
    } catch (e) {
      const message = failureText(e);
      setStatus(hash, `❌ ${message}`, 0);
      onLog(`❌ Failed to install ${name}: ${message}`);
    } finally {
      setInstalling((s) => {
        const next = new Set(s);
        next.delete(hash);
        return next;
      });
    }
  };

  // The button that acted is disabled while its mod installs and gone once it is installed; the
  // focus then returns to it, or to its successor.
  const install = async (entry: ServerModEntry) => {
    if (target === "") {
      window.alert(NEED_PROFILE);
      return;
    }
    const place = focusPlace();
    await installOne(entry, target);
    afterRender(() => returnFocus(place));
  };

  const selectedCount = mods.filter((m) => selection.has(m.hash) && !installed(m.hash)).length;

  const installSelected = async () => {
    if (target === "") {
      window.alert(NEED_PROFILE);
      return;
    }
    const taken = mods.filter((m) => selection.has(m.hash) && !installed(m.hash));
    // The button goes as soon as the selection is empty.
    const place = focusPlace();
    setSelection(new Set());
    afterRender(() => returnFocus(place));
    // All at once: each install reports its own outcome, so one failure stops none of the others.
    await Promise.all(taken.map((m) => installOne(m, target)));
    afterRender(() => returnFocus(place));
  };

  const toggle = useCallback(
    (hash: string) =>
      setSelection((s) => {
        const next = new Set(s);
        if (!next.delete(hash)) next.add(hash);
        return next;
      }),
    [],
  );
  // Cards get callbacks that never change, so that a card is drawn again only when what it shows
  // changes (a progress event touches one card, not thousands).
  const installRef = useRef(install);
  installRef.current = install;
  const onInstall = useCallback((entry: ServerModEntry) => void installRef.current(entry), []);

  return (
    <div className="flex flex-col gap-4" style={{ padding: "0 1rem 1rem" }}>
      <div className="flex items-center justify-between gap-4">
        <h2 className="sdv-page-title">📦 Mod Browser</h2>
        <button
          type="button"
          className="sdv-btn"
          style={{ minWidth: "7rem" }}
          disabled={loading}
          onClick={() => void fetchList()}
        >
          {loading ? "Loading…" : "↻ Refresh"}
        </button>
      </div>

      <div className="sdv-card flex flex-wrap items-center gap-3">
        <span>Install into profile:</span>
        <ProfileMenu
          profiles={profiles}
          target={target}
          label={targetProfile?.name ?? NO_PROFILE}
          open={menuOpen}
          onOpenChange={setMenuOpen}
          onChoose={(id) => {
            setChosenTarget(id);
            setMenuOpen(false);
          }}
        />
        {selectedCount > 0 && (
          <button
            type="button"
            className="sdv-btn"
            style={{ marginLeft: "auto" }}
            disabled={installing.size > 0}
            onClick={() => void installSelected()}
          >
            ⬇ Install Selected ({selectedCount})
          </button>
        )}
      </div>

      {listError !== null && <div className="sdv-error">⚠️ {listError}</div>}
      {loading && <div className="sdv-blink">Loading mods from server…</div>}
      {!loading && mods.length === 0 && listError === null && (
        <div className="sdv-card">No mods found on the server. Upload some mods first!</div>
      )}

      {mods.length > 0 && (
        <WindowedList
          items={mods}
          itemKey={cardKey}
          gap={CARD_GAP_PX}
          renderItem={(entry) => (
            <ModCard
              entry={entry}
              installed={installed(entry.hash)}
              installing={installing.has(entry.hash)}
              status={statuses[entry.hash]}
              selected={selection.has(entry.hash)}
              canInstall={target !== ""}
              onToggle={toggle}
              onInstall={onInstall}
            />
          )}
        />
      )}
    </div>
  );
}

const cardKey = (entry: ServerModEntry, i: number) => `${i}:${entry.hash}`;

interface ModCardProps {
  entry: ServerModEntry;
  installed: boolean;
  installing: boolean;
  status: InstallStatus | undefined;
  selected: boolean;
  canInstall: boolean;
  onToggle: (hash: string) => void;
  onInstall: (entry: ServerModEntry) => void;
}

const ModCard = memo(function ModCard({
  entry,
  installed,
  installing,
  status,
  selected,
  canInstall,
  onToggle,
  onInstall,
}: ModCardProps) {
  const copyHash = () => {
    // Copying is silent by design; a refused clipboard is not worth a message.
    navigator.clipboard?.writeText(entry.hash).catch(() => {});
  };
  return (
    <div
      className={`sdv-mod-card flex items-center gap-3${installed ? " sdv-mod-installed" : ""}`}
      data-testid={`mod-card-${entry.hash}`}
    >
      {!installed && (
        <input
          type="checkbox"
          className="sdv-checkbox"
          checked={selected}
          disabled={installing}
          onChange={() => onToggle(entry.hash)}
          aria-label={`Select ${entry.name}`}
        />
      )}
      <div className="flex min-w-0 flex-1 flex-col gap-1">
        <div className="text-sdv-gold font-bold">{entry.name}</div>
        <div className="text-sdv-muted">
          v{entry.version} · {formatSize(entry.size)}
        </div>
        <div className="flex min-w-0 items-center gap-2">
          <span className="truncate font-mono text-xs" title={`SHA-256: ${entry.hash}`}>
            {entry.hash}
          </span>
          <button
            type="button"
            className="cursor-pointer"
            style={{ background: "transparent", border: "none", flexShrink: 0 }}
            title="Copy full SHA-256 hash"
            aria-label="Copy SHA-256 hash"
            onClick={copyHash}
          >
            📋
          </button>
        </div>
        {installing && status && (
          <div className="flex flex-col gap-1">
            <div className="sdv-progress-track" role="progressbar" aria-valuenow={status.pct}>
              <div className="sdv-progress-fill" style={{ width: `${status.pct}%` }} />
            </div>
            <div className="text-sdv-muted">
              {status.text}
              {status.pct > 0 && status.pct < 100 ? ` ${status.pct}%` : ""}
            </div>
          </div>
        )}
      </div>
      {/* A long status (a failed download's message) wraps inside the column's share of the
          card instead of pushing the name and hash out; the button keeps its own width. */}
      <div className="flex flex-col items-end gap-1" style={{ flex: "0 1 auto", maxWidth: "40%" }}>
        {status && !installing && <div>{status.text}</div>}
        {installed ? (
          <div className="font-bold text-green-400">✅ Installed</div>
        ) : (
          <button
            type="button"
            className="sdv-btn"
            disabled={installing || !canInstall}
            onClick={() => onInstall(entry)}
          >
            {installing ? "…" : "⬇ Install"}
          </button>
        )}
      </div>
    </div>
  );
});

interface ProfileMenuProps {
  profiles: Profile[];
  target: string;
  label: string;
  open: boolean;
  onOpenChange: (open: boolean) => void;
  onChoose: (profileId: string) => void;
}

const MENU_MAX_HEIGHT = "16rem";

// Drawn by hand rather than as a native <select> so it matches the page's pixel look; the keys
// work as on a native one. Focus stays on the button and the highlighted entry is announced
// through aria-activedescendant.
function ProfileMenu({ profiles, target, label, open, onOpenChange, onChoose }: ProfileMenuProps) {
  const rootRef = useRef<HTMLDivElement>(null);
  const listRef = useRef<HTMLUListElement>(null);
  const idBase = useId();
  const [highlight, setHighlight] = useState(0);

  useEffect(() => {
    if (!open) return;
    const onPress = (e: MouseEvent) => {
      if (!rootRef.current?.contains(e.target as Node)) onOpenChange(false);
    };
    document.addEventListener("mousedown", onPress);
    return () => document.removeEventListener("mousedown", onPress);
  }, [open, onOpenChange]);

  const entries = [{ id: "", name: NO_PROFILE }, ...profiles.map((p) => ({ id: p.id, name: p.name }))];
  const currentIndex = Math.max(0, entries.findIndex((e) => e.id !== "" && e.id === target));

  const setOpen = (next: boolean) => {
    if (next) setHighlight(currentIndex);
    onOpenChange(next);
  };

  useEffect(() => {
    if (!open) return;
    const item = listRef.current?.children[highlight] as HTMLElement | undefined;
    item?.scrollIntoView?.({ block: "nearest" });
  }, [open, highlight]);

  // The entry under the pointer becomes the highlighted one only when the pointer really moves:
  // the engine also sends a move at the same place when the list scrolls under a resting pointer
  // (as the arrows make it do), and that one must not take the highlight back from the keys.
  const pointer = useRef<[number, number] | null>(null);
  useEffect(() => {
    const onMove = (e: MouseEvent) => {
      const last = pointer.current;
      pointer.current = [e.clientX, e.clientY];
      if (last && last[0] === e.clientX && last[1] === e.clientY) return;
      const item = (e.target as Element).closest?.("[data-menu-index]");
      if (item && listRef.current?.contains(item)) setHighlight(Number(item.getAttribute("data-menu-index")));
    };
    document.addEventListener("mousemove", onMove, true);
    return () => document.removeEventListener("mousemove", onMove, true);
  }, []);

  const onKeyDown = (e: ReactKeyboardEvent) => {
    const last = entries.length - 1;
    const moves: Record<string, (i: number) => number> = {
      ArrowDown: (i) => Math.min(i + 1, last),
      ArrowUp: (i) => Math.max(i - 1, 0),
      Home: () => 0,
      End: () => last,
    };
    if (e.key in moves) {
      e.preventDefault();
      if (open) setHighlight(moves[e.key]);
      else setOpen(true);
    } else if (open && e.key === "Enter") {
      e.preventDefault();
      onChoose(entries[Math.min(highlight, last)].id);
    } else if (open && e.key === "Escape") {
      e.preventDefault();
      onOpenChange(false);
    } else if (open && e.key === "Tab") {
      // Focus moves on as usual; the menu does not stay behind.
      onOpenChange(false);
    }
  };

  return (
    <div ref={rootRef} style={{ position: "relative", minWidth: 0, maxWidth: "100%" }}>
      <button
        type="button"
        className="flex cursor-pointer items-center justify-between gap-3"
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-activedescendant={open ? `${idBase}-${highlight}` : undefined}
        title={label}
        style={{
          minWidth: "180px",
          maxWidth: "100%",
          background: "#2a1a08",
          color: "#f5e6c8",
          border: "2px solid #c87830",
          borderBottomColor: open ? "#f0c040" : "#c87830",
          padding: "0.3rem 0.6rem",
          fontFamily: "var(--font-pixel-body)",
          fontSize: "1rem",
        }}
        onClick={() => setOpen(!open)}
        onKeyDown={onKeyDown}
      >
        <span className="truncate">{label}</span>
        <span aria-hidden="true">{open ? "▲" : "▼"}</span>
      </button>
      {open && (
        <ul
          ref={listRef}
          role="listbox"
          // A press on the list keeps the focus on the button, so its keys go on working.
          onMouseDown={(e) => e.preventDefault()}
          style={{
            position: "absolute",
            top: "100%",
            left: 0,
            minWidth: "100%",
            maxHeight: MENU_MAX_HEIGHT,
            overflowY: "auto",
            zIndex: 20,
            listStyle: "none",
            background: "#2a1a08",
            border: "2px solid #f0c040",
            borderTop: "none",
            boxShadow: "4px 4px 0 #1e0e04",
          }}
        >
          {entries.map((e, i) => (
            <MenuEntry
              key={e.id === "" ? "" : `p-${e.id}`}
              id={`${idBase}-${i}`}
              name={e.name}
              current={e.id === target || (e.id === "" && !profiles.some((p) => p.id === target))}
              index={i}
              highlighted={i === highlight}
              onChoose={() => onChoose(e.id)}
            />
          ))}
        </ul>
      )}
    </div>
  );
}

function MenuEntry({
  id,
  name,
  current,
  index,
  highlighted,
  onChoose,
}: {
  id: string;
  name: string;
  current: boolean;
  index: number;
  highlighted: boolean;
  onChoose: () => void;
}) {
  // The entry under the mouse is the highlighted one, as in a native list (the menu follows the
  // pointer through data-menu-index).
  const first = index === 0;
  return (
    <li
      id={id}
      role="option"
      data-menu-index={index}
      aria-selected={current}
      className="cursor-pointer"
      style={{
        padding: "0.3rem 0.6rem",
        overflowWrap: "anywhere",
        borderTop: first ? "none" : "1px solid #4a2e12",
        color: current ? "#f0c040" : "#f5e6c8",
        background: current || highlighted ? "#3a2010" : "transparent",
        fontFamily: "var(--font-pixel-body)",
      }}
      onClick={onChoose}
    >
      {name}
    </li>
  );
}
