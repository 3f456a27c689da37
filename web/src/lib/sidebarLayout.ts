// The process-list sidebar's width and collapsed state: the pure layout math and the hook
// that shows a change at once and saves it to the host's per-user layout shortly after.

import { useCallback, useEffect, useRef, useState } from "react";
import { setSidebarCollapsed, setSidebarWidth, sidebarCollapsed, sidebarWidth } from "./host";

export interface SidebarLayout {
  collapsed: boolean;
  /** Logical pixels; remembered while collapsed. */
  width: number;
}

export const SIDEBAR_DEFAULT_WIDTH = 288;
export const SIDEBAR_MIN_WIDTH = 200;
export const SIDEBAR_MAX_WIDTH = 400;
export const SIDEBAR_COLLAPSED_WIDTH = 48;
/** A drag that leaves the column narrower than this collapses it. */
export const SIDEBAR_COLLAPSE_BELOW = 120;
export const SIDEBAR_KEY_STEP = 8;
export const SIDEBAR_KEY_STEP_SHIFT = 32;
/** Quiet time before a layout change is saved. */
export const SIDEBAR_SAVE_DELAY_MS = 250;

export const DEFAULT_SIDEBAR_LAYOUT: SidebarLayout = Object.freeze({
  collapsed: false,
  width: SIDEBAR_DEFAULT_WIDTH,
});

/** A finite value rounded and held within the limits; anything else gives the default width. */
export function clampSidebarWidth(value: unknown): number {
  if (typeof value !== "number" || !Number.isFinite(value)) return SIDEBAR_DEFAULT_WIDTH;
  return Math.min(SIDEBAR_MAX_WIDTH, Math.max(SIDEBAR_MIN_WIDTH, Math.round(value)));
}

export function sidebarColumnWidth(layout: SidebarLayout): number {
  return layout.collapsed ? SIDEBAR_COLLAPSED_WIDTH : layout.width;
}

/** The layout after dragging the divider `travel` pixels from where the drag started. */
export function dragSidebarLayout(start: SidebarLayout, travel: number): SidebarLayout {
  const candidate = sidebarColumnWidth(start) + travel;
  if (candidate < SIDEBAR_COLLAPSE_BELOW) return { collapsed: true, width: start.width };
  return { collapsed: false, width: clampSidebarWidth(candidate) };
}

/** The layout after a key press on the divider, or null when the key changes nothing. */
export function keySidebarLayout(layout: SidebarLayout, key: string, shift: boolean): SidebarLayout | null {
  const step = shift ? SIDEBAR_KEY_STEP_SHIFT : SIDEBAR_KEY_STEP;
  switch (key) {
    case "ArrowLeft":
      if (layout.collapsed) return null;
      if (layout.width <= SIDEBAR_MIN_WIDTH) return { collapsed: true, width: layout.width };
      return { collapsed: false, width: clampSidebarWidth(layout.width - step) };
    case "ArrowRight":
      if (layout.collapsed) return { collapsed: false, width: clampSidebarWidth(layout.width) };
      return { collapsed: false, width: clampSidebarWidth(layout.width + step) };
    case "Home":
      return { collapsed: true, width: layout.width };
    case "End":
      return { collapsed: false, width: SIDEBAR_MAX_WIDTH };
    default:
      return null;
  }
}

export interface SidebarLayoutView extends SidebarLayout {
  /** The column's width as shown: the collapsed width or the width. */
  columnWidth: number;
  set: (layout: SidebarLayout) => void;
  setCollapsed: (collapsed: boolean) => void;
  /** Saves a pending change now. */
  commit: () => void;
}

type PendingChange = Partial<SidebarLayout>;

/**
 * The sidebar layout: starts with the default, takes the host's remembered values unless
 * the user has changed the layout first, and saves each change 250 ms after the last one
 * (at once on `commit` and when the hook goes).
 */
export function useSidebarLayout(): SidebarLayoutView {
  const [layout, setLayout] = useState<SidebarLayout>(DEFAULT_SIDEBAR_LAYOUT);
  const shown = useRef<SidebarLayout>(DEFAULT_SIDEBAR_LAYOUT);
  const changedByUser = useRef(false);
  const pending = useRef<PendingChange>({});
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  const show = useCallback((next: SidebarLayout) => {
    shown.current = next;
    setLayout(next);
  }, []);

  const flush = useCallback(() => {
    if (timer.current !== undefined) {
      clearTimeout(timer.current);
      timer.current = undefined;
    }
    const change = pending.current;
    pending.current = {};
    if (change.width !== undefined) setSidebarWidth(change.width).catch(() => undefined);
    if (change.collapsed !== undefined) setSidebarCollapsed(change.collapsed).catch(() => undefined);
  }, []);

  const schedule = useCallback(
    (change: PendingChange) => {
      pending.current = { ...pending.current, ...change };
      if (timer.current !== undefined) clearTimeout(timer.current);
      timer.current = setTimeout(flush, SIDEBAR_SAVE_DELAY_MS);
    },
    [flush],
  );

  useEffect(() => {
    let mounted = true;
    sidebarWidth().then(
      (width) => {
        if (mounted && !changedByUser.current) show({ ...shown.current, width: clampSidebarWidth(width) });
      },
      () => undefined,
    );
    sidebarCollapsed().then(
      (collapsed) => {
        if (mounted && !changedByUser.current && typeof collapsed === "boolean") {
          show({ ...shown.current, collapsed });
        }
      },
      () => undefined,
    );
    return () => {
      mounted = false;
      flush();
    };
  }, [show, flush]);

  const set = useCallback(
    (next: SidebarLayout) => {
      const normal: SidebarLayout = { collapsed: next.collapsed === true, width: clampSidebarWidth(next.width) };
      const previous = shown.current;
      changedByUser.current = true;
      show(normal);
      const change: PendingChange = {};
      if (normal.width !== previous.width) change.width = normal.width;
      if (normal.collapsed !== previous.collapsed) change.collapsed = normal.collapsed;
      if (Object.keys(change).length > 0) schedule(change);
    },
    [show, schedule],
  );

  const setCollapsed = useCallback(
    (collapsed: boolean) => {
      if (collapsed === shown.current.collapsed) return;
      changedByUser.current = true;
      show({ ...shown.current, collapsed });
      schedule({ collapsed });
    },
    [show, schedule],
  );

  return {
    collapsed: layout.collapsed,
    width: layout.width,
    columnWidth: sidebarColumnWidth(layout),
    set,
    setCollapsed,
    commit: flush,
  };
}
