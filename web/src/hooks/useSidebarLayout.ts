// The process-list sidebar's layout as the page shell holds it: a change shows at once and
// is saved to the host's per-user layout shortly after.

import { useCallback, useEffect, useLayoutEffect, useRef } from "react";
import { decodeBoolean, setSidebarCollapsed, setSidebarWidth, sidebarCollapsed, sidebarWidth } from "../lib/host";
import {
  SIDEBAR_DEFAULT_WIDTH,
  SIDEBAR_SAVE_DELAY_MS,
  clampSidebarWidth,
  sidebarColumnWidth,
  type SidebarLayout,
} from "../models/sidebarLayout";
import { useHostValue } from "./useHostValue";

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
  const [width, setWidth] = useHostValue(sidebarWidth, clampSidebarWidth, SIDEBAR_DEFAULT_WIDTH);
  const [collapsed, setCollapsedShown] = useHostValue(sidebarCollapsed, decodeBoolean, false);
  const layout: SidebarLayout = { collapsed, width };
  const shown = useRef<SidebarLayout>(layout);
  const changedByUser = useRef(false);
  const pending = useRef<PendingChange>({});
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  // Until the user changes it, the layout is what the host answered.
  useLayoutEffect(() => {
    if (!changedByUser.current) shown.current = { collapsed, width };
  }, [collapsed, width]);

  // Both values are set, so neither answer of the host lands after a change of the user.
  const show = useCallback(
    (next: SidebarLayout) => {
      changedByUser.current = true;
      shown.current = next;
      setWidth(next.width);
      setCollapsedShown(next.collapsed);
    },
    [setWidth, setCollapsedShown],
  );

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

  useEffect(() => flush, [flush]);

  const set = useCallback(
    (next: SidebarLayout) => {
      const normal: SidebarLayout = { collapsed: next.collapsed === true, width: clampSidebarWidth(next.width) };
      const previous = shown.current;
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
