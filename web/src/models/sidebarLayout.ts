// The process-list sidebar's width and collapsed state: the pure layout math.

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
