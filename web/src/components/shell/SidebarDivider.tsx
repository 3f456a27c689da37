import { useRef, useState, type KeyboardEvent, type PointerEvent } from "react";
import {
  SIDEBAR_COLLAPSED_WIDTH,
  SIDEBAR_MAX_WIDTH,
  dragSidebarLayout,
  keySidebarLayout,
  sidebarColumnWidth,
  type SidebarLayout,
} from "../../models/sidebarLayout";
import { cn } from "../ui/cn";

export interface SidebarDividerProps {
  layout: SidebarLayout;
  onLayout: (layout: SidebarLayout) => void;
  onCommit: () => void;
  onDraggingChange?: (dragging: boolean) => void;
  className?: string;
}

interface DividerDrag {
  pointerId: number;
  startX: number;
  start: SidebarLayout;
}

/** The draggable, keyboard-operable line between the process list and the details. */
export function SidebarDivider({ layout, onLayout, onCommit, onDraggingChange, className }: SidebarDividerProps) {
  const drag = useRef<DividerDrag | null>(null);
  const [dragging, setDragging] = useState(false);

  const onPointerDown = (event: PointerEvent<HTMLDivElement>) => {
    if (event.button !== 0) return;
    event.preventDefault();
    try {
      event.currentTarget.setPointerCapture(event.pointerId);
    } catch {
      // A pointer the engine no longer knows; the drag still follows its moves.
    }
    drag.current = { pointerId: event.pointerId, startX: event.clientX, start: layout };
    setDragging(true);
    onDraggingChange?.(true);
  };

  const onPointerMove = (event: PointerEvent<HTMLDivElement>) => {
    const current = drag.current;
    if (!current || current.pointerId !== event.pointerId) return;
    onLayout(dragSidebarLayout(current.start, event.clientX - current.startX));
  };

  const endDrag = (event: PointerEvent<HTMLDivElement>) => {
    const current = drag.current;
    if (!current || current.pointerId !== event.pointerId) return;
    drag.current = null;
    setDragging(false);
    onDraggingChange?.(false);
    onCommit();
  };

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    const next = keySidebarLayout(layout, event.key, event.shiftKey);
    if (!next) return;
    event.preventDefault();
    onLayout(next);
  };

  return (
    <div
      role="separator"
      aria-orientation="vertical"
      aria-label="resize the process list"
      aria-valuenow={sidebarColumnWidth(layout)}
      aria-valuemin={SIDEBAR_COLLAPSED_WIDTH}
      aria-valuemax={SIDEBAR_MAX_WIDTH}
      tabIndex={0}
      data-testid="sidebar-divider"
      data-dragging={dragging ? "" : undefined}
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={endDrag}
      onPointerCancel={endDrag}
      onKeyDown={onKeyDown}
      onKeyUp={onCommit}
      onBlur={onCommit}
      className={cn(
        "relative z-10 w-px shrink-0 cursor-col-resize touch-none select-none bg-border outline-none transition-colors",
        "before:absolute before:inset-y-0 before:-left-1 before:-right-1 before:content-['']",
        "hover:bg-ring focus:bg-ring data-[dragging]:bg-ring",
        className,
      )}
    />
  );
}
