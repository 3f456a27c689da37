// Reordering the process list by dragging a row: the pure arithmetic, and the page-wide flag
// that tells other views a row drag is under way.

/** Vertical travel, in CSS pixels, before a press on a row becomes a drag. */
export const ROW_DRAG_THRESHOLD_PX = 4;

/** Free height below the rows needed to show the drop hint. */
export const DROP_HINT_MIN_ROOM_PX = 160;

/** The row drag in progress (at most one). */
export interface RowDrag {
  /** The dragged process. */
  id: string;
  /** Its index in the list. */
  from: number;
  pointerId: number;
  /** The pointer's vertical position at press, in view pixels. */
  startY: number;
  /** Vertical centre of every row at press, top to bottom. */
  midpoints: readonly number[];
  /** The threshold was crossed. */
  active: boolean;
  /** Insertion gap under the pointer: 0 before the first row, n after the last of n rows. */
  gap: number;
}

export function startRowDrag(
  id: string,
  from: number,
  pointerId: number,
  startY: number,
  midpoints: readonly number[],
): RowDrag {
  return { id, from, pointerId, startY, midpoints, active: false, gap: from };
}

/** The number of midpoints that lie strictly above `y`. */
export function gapAt(midpoints: readonly number[], y: number): number {
  let gap = 0;
  for (const midpoint of midpoints) if (midpoint < y) gap += 1;
  return gap;
}

/**
 * The drag after the pointer moved to `y`. The same object comes back when nothing changed,
 * so callers can skip a render.
 */
export function moveRowDrag(drag: RowDrag, y: number): RowDrag {
  let active = drag.active;
  if (!active) {
    if (!(Math.abs(y - drag.startY) >= ROW_DRAG_THRESHOLD_PX)) return drag;
    active = true;
  }
  const gap = gapAt(drag.midpoints, y);
  if (active === drag.active && gap === drag.gap) return drag;
  return { ...drag, active, gap };
}

/** A drop into this gap would leave the row where it is. */
function isStay(from: number, gap: number): boolean {
  return gap === from || gap === from + 1;
}

export interface DropIndicator {
  /** The row the line is drawn on. */
  index: number;
  edge: "top" | "bottom";
}

/** Where the drop line goes for a gap among `count` rows, or null when a drop would not move the row. */
export function dropIndicator(from: number, gap: number, count: number): DropIndicator | null {
  if (isStay(from, gap) || count <= 0 || gap < 0 || gap > count) return null;
  return gap === count ? { index: count - 1, edge: "bottom" } : { index: gap, edge: "top" };
}

/** The index the row lands at when dropped into `gap`. */
export function targetIndex(from: number, gap: number): number {
  return from < gap ? gap - 1 : gap;
}

/** The index to move the dragged process to on release, or null when the release moves nothing. */
export function dropTarget(drag: RowDrag): number | null {
  if (!drag.active) return null;
  const target = targetIndex(drag.from, drag.gap);
  return target === drag.from ? null : target;
}

/** The hint shows until the room is known, and then while it is at least the minimum. */
export function showsDropHint(room: number | null): boolean {
  return room === null || room >= DROP_HINT_MIN_ROOM_PX;
}

// ---- page-wide row-dragging flag ----

const BODY_ATTRIBUTE = "data-row-dragging";

let rowDragging = false;

export function isRowDragging(): boolean {
  return rowDragging;
}

/** Sets the flag and mirrors it on the document body; nothing happens when it is unchanged. */
export function setRowDragging(value: boolean): void {
  if (value === rowDragging) return;
  rowDragging = value;
  if (typeof document === "undefined" || !document.body) return;
  if (value) document.body.setAttribute(BODY_ATTRIBUTE, "true");
  else document.body.removeAttribute(BODY_ATTRIBUTE);
}
