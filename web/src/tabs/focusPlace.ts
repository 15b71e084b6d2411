import { useCallback, useEffect, useReducer, useRef } from "react";

// Keeping the keyboard's place as a native application does: an operation may disable or remove
// the control that started it (a button that becomes "…", a card that goes away), and the focus
// must not fall back to the page itself, where the next Tab would start from the top.

const FOCUSABLE = "button, input, select, textarea, a[href], [tabindex]:not([tabindex='-1'])";

/** Where the focus was when an operation started: the control and the controls around it then. */
export interface FocusPlace {
  control: HTMLElement;
  around: HTMLElement[];
  at: number;
}

function canTakeFocus(el: Element): el is HTMLElement {
  return el instanceof HTMLElement && el.isConnected && !(el as HTMLButtonElement).disabled;
}

/** The focus has nowhere to be: the page itself, or a control that is gone or disabled. */
export function focusIsLost(): boolean {
  const now = document.activeElement;
  return !now || now === document.body || !canTakeFocus(now);
}

/** The place of the focused control, or null when the focus is on no control. */
export function focusPlace(): FocusPlace | null {
  const control = document.activeElement;
  if (!(control instanceof HTMLElement) || control === document.body) return null;
  // Successors are looked for within the tab, not in the footer after it.
  const scope = control.closest("main") ?? document;
  const around = [...scope.querySelectorAll<HTMLElement>(FOCUSABLE)];
  return { control, around, at: around.indexOf(control) };
}

/**
 * Puts the focus back where the place says, unless the user has moved it elsewhere meanwhile: on
 * the control itself when it can take it again, else on its nearest successor of those that were
 * there, else on its nearest predecessor.
 */
export function returnFocus(place: FocusPlace | null): void {
  if (!place) return;
  const now = document.activeElement;
  if (now !== place.control && !focusIsLost()) return;
  const { control, around, at } = place;
  const after = at < 0 ? [] : around.slice(at + 1);
  const before = at < 0 ? [] : around.slice(0, at).reverse();
  [control, ...after, ...before].find(canTakeFocus)?.focus();
}

/**
 * Runs a focus move once what the component shows next is on the screen (the operation's last
 * state changes have been drawn).
 */
export function useAfterRender(): (move: () => void) => void {
  const pending = useRef<(() => void)[]>([]);
  const [, rerender] = useReducer((n: number) => n + 1, 0);
  useEffect(() => {
    const moves = pending.current.splice(0);
    for (const move of moves) move();
  });
  return useCallback((move: () => void) => {
    pending.current.push(move);
    rerender();
  }, []);
}
