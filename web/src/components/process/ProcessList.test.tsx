import "@testing-library/jest-dom/vitest";
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import type { AppStates, AppStatus } from "../../models/appStateModel";
import type { ProcessEntry } from "../../models/processModel";
import { PLATFORM_TEXTS } from "../../lib/platform";
import { TooltipProvider } from "../ui/tooltip";
import { ProcessList, type ProcessListProps } from "./ProcessList";
import { isRowDragging, setRowDragging } from "../../models/rowDrag";

// jsdom has no pointer events; a mouse event with a pointer id is enough for the list.
class FakePointerEvent extends MouseEvent {
  readonly pointerId: number;
  readonly pointerType: string;
  constructor(type: string, init: PointerEventInit = {}) {
    super(type, init);
    this.pointerId = init.pointerId ?? 1;
    this.pointerType = init.pointerType ?? "mouse";
  }
}

// Rows are 40 px high and 2 px apart from y = 100: centres at 120, 162, 204...
const ROW_TOP = 100;
const ROW_STEP = 42;
const centreOf = (index: number) => ROW_TOP + index * ROW_STEP + 20;

const saved = {
  pointerEvent: window.PointerEvent,
  setPointerCapture: Element.prototype.setPointerCapture,
  releasePointerCapture: Element.prototype.releasePointerCapture,
  hasPointerCapture: Element.prototype.hasPointerCapture,
};

beforeAll(() => {
  window.PointerEvent = FakePointerEvent as unknown as typeof PointerEvent;
  Element.prototype.setPointerCapture = vi.fn();
  Element.prototype.releasePointerCapture = vi.fn();
  Element.prototype.hasPointerCapture = vi.fn(() => false);
});

afterAll(() => {
  window.PointerEvent = saved.pointerEvent;
  Element.prototype.setPointerCapture = saved.setPointerCapture;
  Element.prototype.releasePointerCapture = saved.releasePointerCapture;
  Element.prototype.hasPointerCapture = saved.hasPointerCapture;
});

beforeEach(() => {
  const original = HTMLElement.prototype.getBoundingClientRect;
  vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(function (this: HTMLElement) {
    if (this.dataset.testid !== "process-row") return original.call(this);
    const index = screen.getAllByTestId("process-row").indexOf(this as HTMLButtonElement);
    return DOMRect.fromRect({ x: 0, y: ROW_TOP + index * ROW_STEP, width: 240, height: 40 });
  });
});

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  setRowDragging(false);
});

const entry = (id: string, name?: string): ProcessEntry => ({ id, name });
const THREE = [entry("a", "alpha"), entry("b", "bravo"), entry("c", "charlie")];

function statesOf(statuses: Record<string, AppStatus>): AppStates {
  const states: AppStates = {};
  Object.entries(statuses).forEach(([id, status], index) => {
    states[String(100 + index)] = { id, status, timestamp: 10 };
  });
  return states;
}

function renderList(props: Partial<ProcessListProps> = {}) {
  const handlers = {
    onSelect: vi.fn(),
    onAdd: vi.fn(),
    onAction: vi.fn(),
    onReorder: vi.fn(),
  };
  const all: ProcessListProps = { processes: THREE, states: {}, selectedId: null, ...handlers, ...props };
  const view = render(<ProcessList {...all} />, { wrapper: TooltipProvider });
  return { ...view, ...handlers, rerenderWith: (more: Partial<ProcessListProps>) => view.rerender(<ProcessList {...all} {...more} />) };
}

const rowOf = (id: string) =>
  screen.getAllByTestId("process-row").find((row) => row.getAttribute("data-process-id") === id)!;

const press = (row: HTMLElement, y: number) => fireEvent.pointerDown(row, { pointerId: 1, button: 0, clientY: y });
const moveTo = (row: HTMLElement, y: number) => fireEvent.pointerMove(row, { pointerId: 1, clientY: y });
/** Release, then the click the browser sends after it. */
const release = (row: HTMLElement, y: number) => {
  fireEvent.pointerUp(row, { pointerId: 1, button: 0, clientY: y });
  fireEvent.click(row);
};
const bodyFlag = () => document.body.getAttribute("data-row-dragging");

describe("ProcessList rows", () => {
  it("shows each process in order with its status, and the selection", () => {
    renderList({ states: statesOf({ b: "RUNNING", c: "LAUNCH_FAILED" }), selectedId: "b" });
    const rows = screen.getAllByTestId("process-row");
    expect(rows.map((row) => row.getAttribute("data-process-id"))).toEqual(["a", "b", "c"]);
    expect(rows.map((row) => row.getAttribute("data-status"))).toEqual(["INACTIVE", "RUNNING", "LAUNCH_FAILED"]);
    expect(rows.map((row) => row.getAttribute("aria-current"))).toEqual(["false", "true", "false"]);
    expect(within(rows[0]).getByTestId("process-icon")).toBeInTheDocument();
    expect(rows[0]).toHaveTextContent("alpha");
  });

  it("shows a process without a name as untitled process", () => {
    renderList({ processes: [entry("a", ""), entry("b")] });
    expect(screen.getAllByTestId("process-row").map((row) => row.textContent)).toEqual([
      "untitled process",
      "untitled process",
    ]);
  });

  it("collapsed, shows the icon with the rail dot and names each row by its process", () => {
    const onCollapsedChange = vi.fn();
    renderList({ collapsed: true, onCollapsedChange, processes: [entry("a", "alpha"), entry("b", "")] });
    expect(screen.getByTestId("process-list")).toHaveAttribute("data-collapsed");
    expect(screen.queryByText("processes")).toBeNull();
    const alpha = screen.getByRole("button", { name: "alpha" });
    expect(within(alpha).getByTestId("rail-status-dot")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "untitled process" })).toHaveAttribute("data-process-id", "b");
    expect(screen.queryByTestId("process-list-drop-room")).toBeNull();

    fireEvent.click(screen.getByTestId("expand-sidebar"));
    expect(onCollapsedChange).toHaveBeenCalledWith(false);
    expect(screen.getByRole("button", { name: "expand the process list" })).toBeInTheDocument();
  });

  it("expanded, offers collapsing only when it can be changed", () => {
    const onCollapsedChange = vi.fn();
    const { rerenderWith, onAdd } = renderList();
    expect(screen.queryByTestId("collapse-sidebar")).toBeNull();
    expect(screen.queryByTestId("rail-status-dot")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "add process" }));
    expect(onAdd).toHaveBeenCalledTimes(1);

    rerenderWith({ onCollapsedChange });
    fireEvent.click(screen.getByRole("button", { name: "collapse the process list" }));
    expect(onCollapsedChange).toHaveBeenCalledWith(true);
  });
});

describe("the empty list", () => {
  it("shows the empty state with the platform's hint, marked while files are dragged over", () => {
    const { rerenderWith } = renderList({ processes: [] });
    const empty = screen.getByTestId("process-list-empty");
    expect(empty).toHaveTextContent("no processes yet");
    expect(empty).toHaveTextContent(PLATFORM_TEXTS.windows.dropHint);
    expect(empty).toHaveTextContent("or use add process, above");
    expect(empty).not.toHaveAttribute("data-drag-over");
    expect(screen.queryByTestId("process-list-drop-room")).toBeNull();

    rerenderWith({ dragOver: true });
    expect(screen.getByTestId("process-list-empty")).toHaveAttribute("data-drag-over");

    rerenderWith({ collapsed: true });
    expect(screen.queryByTestId("process-list-empty")).toBeNull();
  });
});

describe("the drop hint", () => {
  const observers: { callback: ResizeObserverCallback; element?: Element; live: boolean }[] = [];

  class FakeResizeObserver {
    private readonly record: (typeof observers)[number];
    constructor(callback: ResizeObserverCallback) {
      this.record = { callback, live: true };
      observers.push(this.record);
    }
    observe(element: Element) {
      this.record.element = element;
    }
    unobserve() {}
    disconnect() {
      this.record.live = false;
    }
  }

  const resizeRoom = (height: number) => {
    const room = screen.getByTestId("process-list-drop-room");
    const observer = observers.find((o) => o.live && o.element === room)!;
    act(() =>
      observer.callback([{ contentRect: { height } } as ResizeObserverEntry], observer as unknown as ResizeObserver),
    );
  };

  beforeEach(() => {
    observers.length = 0;
    vi.stubGlobal("ResizeObserver", FakeResizeObserver);
  });
  afterEach(() => vi.unstubAllGlobals());

  it("shows before the first measurement, hides below 160 px of room and comes back at 160", () => {
    const { rerenderWith } = renderList();
    expect(screen.getByTestId("process-list-drop-hint")).toHaveTextContent("drop an app or script here to add it");
    resizeRoom(159);
    expect(screen.queryByTestId("process-list-drop-hint")).toBeNull();
    resizeRoom(160);
    expect(screen.getByTestId("process-list-drop-hint")).toBeInTheDocument();
    resizeRoom(40);
    expect(screen.queryByTestId("process-list-drop-hint")).toBeNull();

    // Collapsing and expanding measures anew.
    rerenderWith({ collapsed: true });
    expect(observers.filter((o) => o.live)).toHaveLength(0);
    rerenderWith({ collapsed: false });
    expect(screen.getByTestId("process-list-drop-hint")).toBeInTheDocument();
    resizeRoom(100);
    expect(screen.queryByTestId("process-list-drop-hint")).toBeNull();
  });
});

describe("dragging a row", () => {
  it("cannot drag the only process: pressing and moving only selects it", () => {
    const { onSelect, onReorder } = renderList({ processes: [entry("a", "alpha")] });
    const row = rowOf("a");
    press(row, centreOf(0));
    moveTo(row, centreOf(0) + 60);
    expect(row).not.toHaveAttribute("data-dragging");
    expect(bodyFlag()).toBeNull();
    release(row, centreOf(0) + 60);
    expect(onSelect).toHaveBeenCalledWith("a");
    expect(onReorder).not.toHaveBeenCalled();
  });

  it("treats 3 px of travel and a release as a click", () => {
    const { onSelect, onReorder } = renderList();
    const row = rowOf("a");
    press(row, centreOf(0));
    moveTo(row, centreOf(0) + 3);
    expect(row).not.toHaveAttribute("data-dragging");
    expect(isRowDragging()).toBe(false);
    release(row, centreOf(0) + 3);
    expect(onSelect).toHaveBeenCalledWith("a");
    expect(onReorder).not.toHaveBeenCalled();
  });

  it("moves the first row below the second, flagging the page while it drags", () => {
    const { onSelect, onReorder } = renderList();
    const row = rowOf("a");
    press(row, centreOf(0));
    expect(Element.prototype.setPointerCapture).toHaveBeenCalledWith(1);
    moveTo(row, centreOf(1) + 1);
    expect(row).toHaveAttribute("data-dragging", "true");
    expect(bodyFlag()).toBe("true");
    expect(rowOf("c").querySelector("[data-drop-indicator]")).toHaveAttribute("data-drop-indicator", "top");

    release(row, centreOf(1) + 1);
    expect(onReorder).toHaveBeenCalledExactlyOnceWith("a", 1);
    expect(bodyFlag()).toBeNull();
    expect(row).not.toHaveAttribute("data-dragging");
    expect(document.querySelector("[data-drop-indicator]")).toBeNull();
    expect(onSelect).toHaveBeenCalledWith("a");
  });

  it.each([
    ["the last row below every row", "c", 2, 300],
    ["the first row above its own centre", "a", 0, 90],
  ])("draws no line and moves nothing for %s", (_, id, from, y) => {
    const { onReorder } = renderList();
    const row = rowOf(id);
    press(row, centreOf(from));
    moveTo(row, y);
    expect(row).toHaveAttribute("data-dragging");
    expect(document.querySelector("[data-drop-indicator]")).toBeNull();
    release(row, y);
    expect(onReorder).not.toHaveBeenCalled();
  });

  it("ignores another pointer and the secondary button", () => {
    const { onReorder } = renderList();
    const row = rowOf("a");
    fireEvent.pointerDown(row, { pointerId: 1, button: 2, clientY: centreOf(0) });
    moveTo(row, centreOf(2) + 5);
    expect(isRowDragging()).toBe(false);

    press(row, centreOf(0));
    fireEvent.pointerMove(row, { pointerId: 7, clientY: centreOf(2) + 5 });
    expect(isRowDragging()).toBe(false);
    fireEvent.pointerUp(row, { pointerId: 7, clientY: centreOf(2) + 5 });
    moveTo(row, centreOf(2) + 5);
    release(row, centreOf(2) + 5);
    expect(onReorder).toHaveBeenCalledExactlyOnceWith("a", 2);
  });

  it("cancels on Escape and leaves the page flag unset", () => {
    const { onReorder } = renderList();
    const row = rowOf("b");
    press(row, centreOf(1));
    moveTo(row, centreOf(2) + 10);
    expect(bodyFlag()).toBe("true");
    fireEvent.keyDown(window, { key: "Escape" });
    expect(bodyFlag()).toBeNull();
    expect(isRowDragging()).toBe(false);
    expect(row).not.toHaveAttribute("data-dragging");
    moveTo(row, centreOf(0));
    expect(bodyFlag()).toBeNull();
    release(row, centreOf(0));
    expect(onReorder).not.toHaveBeenCalled();
  });

  it("ends the drag without a move on pointer cancel, on unmount and when the process leaves the list", () => {
    const first = renderList();
    press(rowOf("a"), centreOf(0));
    moveTo(rowOf("a"), centreOf(2) + 10);
    fireEvent.pointerCancel(rowOf("a"), { pointerId: 1 });
    expect(bodyFlag()).toBeNull();
    release(rowOf("a"), centreOf(2) + 10);
    expect(first.onReorder).not.toHaveBeenCalled();

    press(rowOf("a"), centreOf(0));
    moveTo(rowOf("a"), centreOf(2) + 10);
    first.rerenderWith({ processes: [entry("b", "bravo"), entry("c", "charlie")] });
    expect(bodyFlag()).toBeNull();

    press(rowOf("b"), centreOf(0));
    moveTo(rowOf("b"), centreOf(1) + 10);
    expect(bodyFlag()).toBe("true");
    first.unmount();
    expect(bodyFlag()).toBeNull();
    expect(isRowDragging()).toBe(false);
  });
});

describe("the context menu", () => {
  const openMenu = (id: string) => fireEvent.contextMenu(rowOf(id), { clientX: 40, clientY: 60 });

  it.each([
    ["QUEUED", false],
    ["KILLED", false],
    ["INACTIVE", false],
    ["RUNNING", true],
    ["STALLED", true],
  ] as const)("for a %s process offers restart and kill: %s", (status, enabled) => {
    const { onSelect } = renderList({ states: statesOf({ b: status }) });
    openMenu("b");
    expect(onSelect).toHaveBeenCalledWith("b");
    for (const name of ["restart process", "kill process"]) {
      const item = screen.getByRole("menuitem", { name });
      if (enabled) expect(item).not.toHaveAttribute("aria-disabled");
      else expect(item).toHaveAttribute("aria-disabled", "true");
    }
    expect(screen.getByRole("menuitem", { name: "duplicate" })).not.toHaveAttribute("aria-disabled");
    expect(screen.getByRole("menuitem", { name: "delete" })).not.toHaveAttribute("aria-disabled");
  });

  it.each([
    ["restart process", "restart"],
    ["kill process", "kill"],
    ["duplicate", "duplicate"],
    ["delete", "delete"],
  ])("choosing %s asks for %s of that process and closes the menu", (name, action) => {
    const { onAction } = renderList({ states: statesOf({ c: "RUNNING" }) });
    openMenu("c");
    fireEvent.click(screen.getByRole("menuitem", { name }));
    expect(onAction).toHaveBeenCalledExactlyOnceWith(action, "c");
    expect(screen.queryByRole("menu")).toBeNull();
  });

  it("is gone once its process leaves the list", () => {
    const { rerenderWith, onAction } = renderList();
    openMenu("c");
    expect(screen.getByRole("menu")).toBeInTheDocument();
    rerenderWith({ processes: THREE.slice(0, 2) });
    expect(screen.queryByRole("menu")).toBeNull();
    expect(onAction).not.toHaveBeenCalled();
  });
});
