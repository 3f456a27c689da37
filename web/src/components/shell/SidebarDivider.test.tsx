import "@testing-library/jest-dom/vitest";
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import type { SidebarLayout } from "../../models/sidebarLayout";
import { SidebarDivider } from "./SidebarDivider";

afterEach(cleanup);

// jsdom has no pointer events; a mouse event with a pointer id stands in.
class TestPointerEvent extends MouseEvent {
  readonly pointerId: number;
  constructor(type: string, init: PointerEventInit = {}) {
    super(type, init);
    this.pointerId = init.pointerId ?? 0;
  }
}
const original = window.PointerEvent;
beforeAll(() => {
  window.PointerEvent = TestPointerEvent as unknown as typeof PointerEvent;
});
afterAll(() => {
  window.PointerEvent = original;
});

/** The divider wired like the page shell: layouts are applied, commits and drag states recorded. */
function setup(initial: SidebarLayout) {
  const onCommit = vi.fn();
  const onDraggingChange = vi.fn();
  const layouts: SidebarLayout[] = [];
  function Harness() {
    const [layout, setLayout] = useState(initial);
    return (
      <SidebarDivider
        layout={layout}
        onLayout={(next) => {
          layouts.push(next);
          setLayout(next);
        }}
        onCommit={onCommit}
        onDraggingChange={onDraggingChange}
      />
    );
  }
  render(<Harness />);
  return { divider: screen.getByRole("separator", { name: "resize the process list" }), onCommit, onDraggingChange, layouts };
}

describe("SidebarDivider", () => {
  it("describes itself as a focusable vertical separator with the column width", () => {
    const { divider } = setup({ collapsed: true, width: 300 });
    expect(divider).toHaveAttribute("aria-orientation", "vertical");
    expect(divider).toHaveAttribute("aria-valuenow", "48");
    expect(divider).toHaveAttribute("aria-valuemin", "48");
    expect(divider).toHaveAttribute("aria-valuemax", "400");
    expect(divider).toHaveAttribute("tabindex", "0");
    expect(divider).toHaveAttribute("data-testid", "sidebar-divider");
  });

  it("drags from the layout at the press, collapsing and reopening, and commits on release", () => {
    const { divider, onCommit, onDraggingChange, layouts } = setup({ collapsed: false, width: 288 });
    fireEvent.pointerDown(divider, { button: 0, pointerId: 3, clientX: 300 });
    expect(divider).toHaveAttribute("data-dragging");
    expect(onDraggingChange).toHaveBeenLastCalledWith(true);

    fireEvent.pointerMove(divider, { pointerId: 3, clientX: 130 });
    fireEvent.pointerMove(divider, { pointerId: 9, clientX: 900 }); // another pointer
    fireEvent.pointerMove(divider, { pointerId: 3, clientX: 340 });
    expect(layouts).toEqual([
      { collapsed: true, width: 288 },
      { collapsed: false, width: 328 },
    ]);
    expect(onCommit).not.toHaveBeenCalled();

    fireEvent.pointerUp(divider, { pointerId: 3, clientX: 340 });
    expect(divider).not.toHaveAttribute("data-dragging");
    expect(onDraggingChange).toHaveBeenLastCalledWith(false);
    expect(onCommit).toHaveBeenCalledTimes(1);

    fireEvent.pointerMove(divider, { pointerId: 3, clientX: 500 });
    expect(layouts).toHaveLength(2);
  });

  it("ignores other buttons, and a cancelled drag ends it like a release", () => {
    const { divider, onCommit, onDraggingChange } = setup({ collapsed: false, width: 288 });
    fireEvent.pointerDown(divider, { button: 2, pointerId: 1, clientX: 300 });
    expect(onDraggingChange).not.toHaveBeenCalled();
    fireEvent.pointerDown(divider, { button: 0, pointerId: 1, clientX: 300 });
    fireEvent.pointerCancel(divider, { pointerId: 1 });
    expect(onDraggingChange).toHaveBeenLastCalledWith(false);
    expect(onCommit).toHaveBeenCalledTimes(1);
  });

  it("steps with the keyboard, commits on key release and on blur", () => {
    const { divider, onCommit, layouts } = setup({ collapsed: false, width: 204 });
    divider.focus();
    expect(fireEvent.keyDown(divider, { key: "ArrowLeft" })).toBe(false);
    fireEvent.keyDown(divider, { key: "ArrowLeft" });
    fireEvent.keyDown(divider, { key: "ArrowRight" });
    fireEvent.keyDown(divider, { key: "End" });
    fireEvent.keyDown(divider, { key: "ArrowLeft", shiftKey: true });
    expect(fireEvent.keyDown(divider, { key: "Tab" })).toBe(true);
    expect(layouts).toEqual([
      { collapsed: false, width: 200 },
      { collapsed: true, width: 200 },
      { collapsed: false, width: 200 },
      { collapsed: false, width: 400 },
      { collapsed: false, width: 368 },
    ]);
    expect(divider).toHaveAttribute("aria-valuenow", "368");
    fireEvent.keyUp(divider, { key: "ArrowLeft" });
    fireEvent.blur(divider);
    expect(onCommit).toHaveBeenCalledTimes(2);
  });
});
