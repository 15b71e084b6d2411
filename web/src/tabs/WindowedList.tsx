import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { flushSync } from "react-dom";
import type { ReactNode } from "react";

// Items this far outside the visible part are drawn too, so a quick scroll or a Tab to the next
// control meets drawn items.
const OVERSCAN_PX = 800;
// The height assumed for an item never drawn, until one has been measured.
const FIRST_ESTIMATE_PX = 120;
// A list this short is drawn whole, in the normal flow: it costs little, and every item stays in
// the page for the keyboard and for whoever reads the page.
const DRAW_ALL_UP_TO = 200;

export interface WindowedListProps<T> {
  items: readonly T[];
  itemKey: (item: T, index: number) => string;
  renderItem: (item: T, index: number) => ReactNode;
  /** Room between two items, in px. */
  gap: number;
}

function scrollerOf(el: HTMLElement): HTMLElement | null {
  for (let p = el.parentElement; p; p = p.parentElement) {
    const overflow = getComputedStyle(p).overflowY;
    if (overflow === "auto" || overflow === "scroll") return p;
  }
  return null;
}

/** The first index whose item ends after y (offsets: item i spans offsets[i] to offsets[i+1]). */
function indexAt(offsets: Float64Array, y: number): number {
  let lo = 0;
  let hi = offsets.length - 1;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (offsets[mid + 1] <= y) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

/**
 * A column that, once it is long, draws only the items in and near the visible part of the nearest
 * scrolling ancestor (or the window). Items may have any height: each drawn item is measured, and items
 * not yet drawn are assumed to be as high as the measured ones on average.
 */
export function WindowedList<T>({ items, itemKey, renderItem, gap }: WindowedListProps<T>) {
  const listRef = useRef<HTMLDivElement>(null);
  const heights = useRef(new Map<string, number>());
  const [measured, setMeasured] = useState(0);
  const [range, setRange] = useState<[number, number]>([0, 0]);

  const keys = useMemo(() => items.map(itemKey), [items, itemKey]);
  const offsets = useMemo(() => {
    let sum = 0;
    for (const h of heights.current.values()) sum += h;
    const estimate = heights.current.size > 0 ? sum / heights.current.size : FIRST_ESTIMATE_PX;
    const out = new Float64Array(keys.length + 1);
    for (let i = 0; i < keys.length; i++) {
      out[i + 1] = out[i] + (heights.current.get(keys[i]) ?? estimate) + (i < keys.length - 1 ? gap : 0);
    }
    return out;
    // `measured` counts the changes of the height table, which a ref cannot announce.
  }, [keys, gap, measured]);

  const offsetsRef = useRef(offsets);
  offsetsRef.current = offsets;
  const scroller = useRef<HTMLElement | null>(null);

  // From a scroll or a resize the new items are drawn at once, before the frame is painted, so no
  // empty stretch flashes by; from an effect React draws them before painting anyway.
  const update = useCallback((e?: Event) => {
    const list = listRef.current;
    if (!list) return;
    const box = scroller.current;
    const viewTop = box ? box.getBoundingClientRect().top : 0;
    const viewHeight = box ? box.clientHeight : window.innerHeight;
    const top = viewTop - list.getBoundingClientRect().top;
    const o = offsetsRef.current;
    const first = indexAt(o, top - OVERSCAN_PX);
    const end = Math.min(o.length - 1, indexAt(o, top + viewHeight + OVERSCAN_PX) + 1);
    const next = (r: [number, number]): [number, number] => (r[0] === first && r[1] === end ? r : [first, end]);
    if (e) flushSync(() => setRange(next));
    else setRange(next);
  }, []);

  useLayoutEffect(() => {
    scroller.current = scrollerOf(listRef.current!);
    const target: HTMLElement | Window = scroller.current ?? window;
    target.addEventListener("scroll", update, { passive: true });
    window.addEventListener("resize", update);
    // The scrolling area also changes height without the window (the console panel opens).
    const resized =
      scroller.current && typeof ResizeObserver !== "undefined" ? new ResizeObserver(() => update()) : null;
    if (resized) resized.observe(scroller.current!);
    return () => {
      target.removeEventListener("scroll", update);
      window.removeEventListener("resize", update);
      resized?.disconnect();
    };
  }, [update]);

  useLayoutEffect(() => update(), [update, offsets]);

  const observer = useMemo(() => {
    if (typeof ResizeObserver === "undefined") return null;
    return new ResizeObserver((entries) => {
      let changed = false;
      for (const e of entries) {
        const key = (e.target as HTMLElement).dataset.key!;
        const h = e.borderBoxSize?.[0]?.blockSize ?? (e.target as HTMLElement).getBoundingClientRect().height;
        if (heights.current.get(key) !== h) {
          heights.current.set(key, h);
          changed = true;
        }
      }
      // Before the frame is painted, so that a newly drawn item never shows at a guessed place.
      if (changed) flushSync(() => setMeasured((m) => m + 1));
    });
  }, []);
  useEffect(() => () => observer?.disconnect(), [observer]);

  const observe = useCallback(
    (el: HTMLDivElement | null) => {
      if (!el || !observer) return;
      observer.observe(el);
      return () => observer.unobserve(el);
    },
    [observer],
  );

  if (items.length <= DRAW_ALL_UP_TO) {
    return (
      <div ref={listRef} className="flex flex-col" style={{ gap }}>
        {items.map((item, i) => (
          <div key={keys[i]}>{renderItem(item, i)}</div>
        ))}
      </div>
    );
  }

  const drawn = [];
  for (let i = range[0]; i < Math.min(range[1], items.length); i++) {
    drawn.push(
      <div
        key={keys[i]}
        data-key={keys[i]}
        ref={observe}
        style={{ position: "absolute", top: offsets[i], left: 0, right: 0 }}
      >
        {renderItem(items[i], i)}
      </div>,
    );
  }
  return (
    <div ref={listRef} style={{ position: "relative", height: offsets[items.length] }}>
      {drawn}
    </div>
  );
}
