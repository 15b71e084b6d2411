import { memo, useLayoutEffect, useRef, useSyncExternalStore } from "react";
import type { ConsoleChunks, ConsoleLog } from "./ConsoleLog";

// Blocks are drawn in groups, so that a new line makes React and the layout look at a handful of
// groups and blocks rather than at every block of a long session.
const GROUP = 32;

// Out of view, a block or group is neither laid out nor painted; it keeps the height it had when
// last drawn (a never drawn one is guessed from its line count: 0.9rem at line height 1.5).
function offscreen(lines: number) {
  return { contentVisibility: "auto", containIntrinsicSize: `auto ${lines * 1.35}rem` } as const;
}

// A full block keeps its identity, so only the newest block is drawn again when a line arrives.
const ConsoleChunk = memo(function ConsoleChunk({ lines }: { lines: readonly string[] }) {
  return (
    <div style={offscreen(lines.length)}>
      {lines.map((line, i) => (
        <div key={i} data-console-line="" style={{ whiteSpace: "pre-wrap", wordBreak: "break-all" }}>
          {line}
        </div>
      ))}
    </div>
  );
});

interface GroupProps {
  chunks: ConsoleChunks;
  from: number;
  to: number;
}

function sameBlocks(a: GroupProps, b: GroupProps): boolean {
  if (a.from !== b.from || a.to !== b.to) return false;
  for (let i = a.from; i < a.to; i++) if (a.chunks[i] !== b.chunks[i]) return false;
  return true;
}

const ConsoleGroup = memo(function ConsoleGroup({ chunks, from, to }: GroupProps) {
  const blocks = chunks.slice(from, to);
  return (
    <div style={offscreen(blocks.reduce((n, b) => n + b.length, 0))}>
      {blocks.map((lines, i) => (
        <ConsoleChunk key={from + i} lines={lines} />
      ))}
    </div>
  );
}, sameBlocks);

/** The console panel's lines area; it alone follows the log, so a new line redraws nothing else. */
export function ConsoleLines({ log }: { log: ConsoleLog }) {
  const chunks = useSyncExternalStore(log.subscribe, log.getChunks);
  const ref = useRef<HTMLDivElement>(null);

  useLayoutEffect(() => {
    const el = ref.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [chunks]);

  const groups = [];
  for (let from = 0; from < chunks.length; from += GROUP) {
    groups.push(<ConsoleGroup key={from} chunks={chunks} from={from} to={Math.min(from + GROUP, chunks.length)} />);
  }
  return (
    <div
      ref={ref}
      data-testid="console-lines"
      className="flex-1 overflow-y-auto"
      style={{ fontFamily: "var(--font-pixel-body)", fontSize: "0.9rem", color: "#c8a878", lineHeight: 1.5 }}
    >
      {chunks.length === 0 ? <div style={{ color: "#7a5a38" }}>No output yet.</div> : groups}
    </div>
  );
}
