// The mark a view puts on the parts of the window that move it.

/** Elements carrying this attribute move the window when pressed on themselves (not on a child). */
export const DRAG_REGION_ATTRIBUTE = "data-drag-region";
