import { afterEach, describe, expect, it } from "vitest";
import {
  dropIndicator,
  dropTarget,
  gapAt,
  isRowDragging,
  moveRowDrag,
  setRowDragging,
  showsDropHint,
  startRowDrag,
  targetIndex,
} from "./rowDrag";

// Three rows 40 px high, 2 px apart, starting at y = 100.
const MIDPOINTS = [120, 162, 204];

/** Press on row `from` at its centre, then move to `y`. */
function dragTo(from: number, y: number) {
  const pressed = startRowDrag("p", from, 1, MIDPOINTS[from], MIDPOINTS);
  return moveRowDrag(pressed, y);
}

describe("dragging a row over three rows", () => {
  it.each([
    // from, pointer y, gap, indicator, target
    ["first just below the second's centre", 0, 163, 2, { index: 2, edge: "top" }, 1],
    ["first above the first's centre", 0, 100, 0, null, null],
    ["first just below its own centre", 0, 125, 1, null, null],
    ["first below every midpoint", 0, 260, 3, { index: 2, edge: "bottom" }, 2],
    ["last below every midpoint", 2, 260, 3, null, null],
    ["last above the first's centre", 2, 90, 0, { index: 0, edge: "top" }, 0],
    ["last just above its own centre", 2, 200, 2, null, null],
    ["middle above the first's centre", 1, 110, 0, { index: 0, edge: "top" }, 0],
    ["middle below every midpoint", 1, 230, 3, { index: 2, edge: "bottom" }, 2],
  ] as const)("%s", (_, from, y, gap, indicator, target) => {
    const drag = dragTo(from, y);
    expect(drag.active).toBe(true);
    expect(drag.gap).toBe(gap);
    expect(dropIndicator(drag.from, drag.gap, MIDPOINTS.length)).toEqual(indicator);
    expect(dropTarget(drag)).toBe(target);
  });

  it("counts only midpoints strictly above the pointer", () => {
    expect(gapAt(MIDPOINTS, 162)).toBe(1);
    expect(gapAt(MIDPOINTS, 162.5)).toBe(2);
    expect(gapAt([], 50)).toBe(0);
  });
});

describe("the threshold", () => {
  it.each([
    [3, false],
    [-3, false],
    [4, true],
    [-4, true],
  ])("a travel of %s px makes the drag active: %s", (travel, active) => {
    const pressed = startRowDrag("p", 1, 1, 162, MIDPOINTS);
    const moved = moveRowDrag(pressed, 162 + travel);
    expect(moved.active).toBe(active);
    if (!active) expect(moved).toBe(pressed);
  });

  it("a press that never became active moves nothing on release", () => {
    const pressed = startRowDrag("p", 0, 1, 120, MIDPOINTS);
    expect(pressed.gap).toBe(0);
    expect(dropTarget(pressed)).toBeNull();
  });

  it("keeps the drag object while the gap stays the same", () => {
    const active = dragTo(0, 170);
    expect(moveRowDrag(active, 175)).toBe(active);
    expect(moveRowDrag(active, 150)).not.toBe(active);
  });
});

describe("targetIndex", () => {
  it.each([
    // from, gap, target
    [0, 0, 0],
    [0, 1, 0],
    [0, 2, 1],
    [0, 3, 2],
    [2, 0, 0],
    [2, 2, 2],
    [2, 3, 2],
    [3, 1, 1],
  ])("from %s into gap %s lands at %s", (from, gap, target) => {
    expect(targetIndex(from, gap)).toBe(target);
  });
});

describe("showsDropHint", () => {
  it.each([
    [null, true],
    [0, false],
    [159.5, false],
    [160, true],
    [400, true],
  ])("room %s: %s", (room, shown) => {
    expect(showsDropHint(room)).toBe(shown);
  });
});

describe("the row-dragging flag", () => {
  afterEach(() => setRowDragging(false));

  it("mirrors itself on the document body", () => {
    expect(isRowDragging()).toBe(false);
    expect(document.body.hasAttribute("data-row-dragging")).toBe(false);
    setRowDragging(true);
    expect(isRowDragging()).toBe(true);
    expect(document.body.getAttribute("data-row-dragging")).toBe("true");
    setRowDragging(false);
    expect(isRowDragging()).toBe(false);
    expect(document.body.hasAttribute("data-row-dragging")).toBe(false);
  });

  it("does nothing when the value is unchanged", () => {
    document.body.setAttribute("data-row-dragging", "someone else's");
    setRowDragging(false);
    expect(document.body.getAttribute("data-row-dragging")).toBe("someone else's");
    document.body.removeAttribute("data-row-dragging");
  });
});
