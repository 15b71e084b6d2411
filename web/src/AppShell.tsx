import { useEffect, useRef, useState } from "react";
import type { MouseEvent as ReactMouseEvent, ReactNode } from "react";
import { ConsoleLines } from "./console/ConsoleLines";
import type { ConsoleLog } from "./console/ConsoleLog";
import type { SmapiInfo, TabId } from "./types";

export const TABS: { id: TabId; label: string; icon: string }[] = [
  { id: "mods", label: "Mod Browser", icon: "📦" },
  { id: "upload", label: "Upload Mod", icon: "⬆️" },
  { id: "profiles", label: "Profiles", icon: "👤" },
  { id: "config", label: "Config", icon: "🗂️" },
  { id: "smapi", label: "SMAPI", icon: "⚙️" },
  { id: "settings", label: "Settings", icon: "🔧" },
];

export const DUCK_MESSAGES = [
  "QUACK! 🦆 A wild duck appears!",
  "🦆 QUACK QUACK! Did someone say mods?",
  "🦆 Quack... the duck blesses your modded farm.",
  "QUACK! 🦆 Achievement unlocked: Duck Whisperer",
  "🦆 *waddles through your mod list* QUACK!",
];

export const VERSION_LABEL = "v0.1.0";
const HEADER_HEIGHT = 52;
export const CONSOLE_START_HEIGHT = 200;
export const CONSOLE_MIN_HEIGHT = 80;
export const TRIPLE_CLICK_MS = 800;
export const DUCK_MS = 3000;

const bodyFont = "var(--font-pixel-body)";

export interface AppShellProps {
  activeTab: TabId;
  onTabChange: (id: TabId) => void;
  children?: ReactNode;
  smapiInfo: SmapiInfo | null;
  /** The console whose lines the panel shows, oldest first. */
  consoleLog: ConsoleLog;
  onClearConsole: () => void;
}

function SmapiBadge({ info }: { info: SmapiInfo }) {
  const [mark, colour, tooltip] = info.installed
    ? ["✓", "text-green-400", info.version !== null ? `SMAPI ${info.version}` : "SMAPI installed"]
    : ["!", "text-yellow-400", "SMAPI not detected"];
  return (
    <span className={`font-bold ${colour}`} style={{ fontSize: "0.75rem", lineHeight: 1 }} title={tooltip}>
      {mark}
    </span>
  );
}

export function AppShell({
  activeTab,
  onTabChange,
  children,
  smapiInfo,
  consoleLog,
  onClearConsole,
}: AppShellProps) {
  const [consoleOpen, setConsoleOpen] = useState(false);
  const [consoleHeight, setConsoleHeight] = useState(CONSOLE_START_HEIGHT);
  const [duckShown, setDuckShown] = useState(false);
  const clicks = useRef(0);
  const resetTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const hideTimers = useRef(new Set<ReturnType<typeof setTimeout>>());
  const stopDrag = useRef<(() => void) | null>(null);

  useEffect(() => {
    const timers = hideTimers.current;
    return () => {
      if (resetTimer.current) clearTimeout(resetTimer.current);
      for (const t of timers) clearTimeout(t);
      stopDrag.current?.();
    };
  }, []);

  const onVersionClick = () => {
    clicks.current += 1;
    if (resetTimer.current) {
      clearTimeout(resetTimer.current);
      resetTimer.current = null;
    }
    if (clicks.current >= 3) {
      clicks.current = 0;
      const message = DUCK_MESSAGES[Math.floor(Math.random() * DUCK_MESSAGES.length)];
      setDuckShown(true);
      setConsoleOpen(true);
      window.dispatchEvent(new CustomEvent("sdv:duck", { detail: message }));
      // Hide timers are never cancelled: the first one that fires hides the duck.
      const t = setTimeout(() => {
        hideTimers.current.delete(t);
        setDuckShown(false);
      }, DUCK_MS);
      hideTimers.current.add(t);
    } else {
      resetTimer.current = setTimeout(() => {
        resetTimer.current = null;
        clicks.current = 0;
      }, TRIPLE_CLICK_MS);
    }
  };

  const onHandleMouseDown = (e: ReactMouseEvent) => {
    e.preventDefault();
    stopDrag.current?.();
    const startY = e.clientY;
    const startHeight = consoleHeight;
    const max = window.innerHeight * 0.7;
    const move = (ev: MouseEvent) => {
      const h = Math.max(startHeight + (startY - ev.clientY), CONSOLE_MIN_HEIGHT);
      setConsoleHeight(Math.min(h, max));
    };
    const up = () => stop();
    const stop = () => {
      window.removeEventListener("mousemove", move);
      window.removeEventListener("mouseup", up);
      stopDrag.current = null;
    };
    window.addEventListener("mousemove", move);
    window.addEventListener("mouseup", up);
    stopDrag.current = stop;
  };

  return (
    <div className="sdv-bg-pattern text-sdv-text flex h-screen flex-col overflow-hidden">
      <header
        className="shrink-0"
        style={{
          background: "#3a2010",
          borderBottom: "4px solid #c87830",
          boxShadow: "0 4px 0 #1e0e04",
        }}
      >
        <div className="flex items-center" style={{ height: HEADER_HEIGHT }}>
          <div className="flex shrink-0 items-center gap-2">
            <span aria-hidden="true" className="select-none" style={{ fontSize: "1.5rem", lineHeight: 1 }}>
              🌾
            </span>
            <h1 className="sdv-page-title" style={{ fontSize: "0.45rem", lineHeight: 1.4 }}>
              FERNCOVE
            </h1>
          </div>
          <div style={{ marginLeft: "1rem" }} />
          <nav className="flex min-w-0 flex-1 items-stretch gap-4 overflow-x-auto" style={{ height: HEADER_HEIGHT }}>
            {TABS.map((tab) => {
              const selected = tab.id === activeTab;
              return (
                <button
                  key={tab.id}
                  type="button"
                  className={`flex shrink-0 items-center ${selected ? "sdv-nav-active" : "sdv-nav-inactive"}`}
                  style={{
                    gap: "0.375rem",
                    fontFamily: bodyFont,
                    fontSize: "1.1rem",
                    borderRadius: 0,
                    background: "transparent",
                    borderTop: "none",
                    borderLeft: "none",
                    borderRight: "none",
                    borderBottom: `3px solid ${selected ? "#f0c040" : "transparent"}`,
                    cursor: "pointer",
                    transition: "color 0.15s",
                  }}
                  onClick={() => onTabChange(tab.id)}
                >
                  <span aria-hidden="true" style={{ lineHeight: 1 }}>
                    {tab.icon}
                  </span>
                  <span>{tab.label}</span>
                  {tab.id === "smapi" && smapiInfo && <SmapiBadge info={smapiInfo} />}
                </button>
              );
            })}
          </nav>
        </div>
      </header>

      {/* The styled scroll bar gets no gutter from WebKitGTK, so the bar is always shown instead:
          content then sits at the same place whether the tab scrolls or not. Long words (names
          without blanks) break rather than push the page sideways. */}
      <main
        className="min-w-0 flex-1"
        style={{ paddingTop: "1rem", overflowY: "scroll", overflowWrap: "anywhere" }}
      >
        {children}
      </main>

      {consoleOpen && (
        <section
          aria-label="Console"
          className="flex w-full shrink-0 flex-col"
          style={{ height: consoleHeight, background: "#2a1a08", borderTop: "3px solid var(--color-sdv-gold)" }}
        >
          <div className="sdv-console-handle w-full" data-testid="console-handle" onMouseDown={onHandleMouseDown} />
          <div
            className="flex shrink-0 items-center justify-between"
            style={{ background: "#3a2010", borderBottom: "2px solid #c87830", fontFamily: bodyFont, fontSize: "0.85rem" }}
          >
            <span className="text-sdv-gold">CONSOLE</span>
            <button
              type="button"
              className="sdv-btn-secondary"
              style={{ padding: "0.1rem 0.5rem", fontSize: "0.8rem" }}
              onClick={onClearConsole}
            >
              CLEAR
            </button>
          </div>
          <ConsoleLines log={consoleLog} />
        </section>
      )}

      <footer
        className="flex w-full shrink-0 items-center justify-between"
        style={{ borderTop: "3px solid #c87830", background: "#3a2010", fontFamily: bodyFont, fontSize: "0.75rem" }}
      >
        <div className="flex items-center gap-2">
          <span className="text-sdv-muted cursor-pointer select-none" title={VERSION_LABEL} onClick={onVersionClick}>
            {VERSION_LABEL}
          </span>
          {duckShown && (
            <span className="sdv-duck" style={{ fontSize: "1.25rem" }} title="QUACK!">
              🦆
            </span>
          )}
          <span aria-hidden="true" className="text-sdv-muted select-none" title="Ferncove">
            🌱
          </span>
        </div>
        <button
          type="button"
          className="sdv-btn-secondary"
          style={{ padding: "0.2rem 0.75rem", fontSize: "0.85rem" }}
          onClick={() => setConsoleOpen((o) => !o)}
        >
          {consoleOpen ? "▼ CONSOLE" : "► CONSOLE"}
        </button>
      </footer>
    </div>
  );
}
