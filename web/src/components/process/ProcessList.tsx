import {
  AppWindow,
  Copy,
  FilePlus,
  GripVertical,
  PanelLeftClose,
  PanelLeftOpen,
  Plus,
  RotateCw,
  Square,
  Trash2,
} from "lucide-react";
import {
  useCallback,
  useEffect,
  useRef,
  useState,
  type PointerEvent as ReactPointerEvent,
} from "react";
import { isActiveStatus, statusOf, type AppStates, type AppStatus } from "../../models/appStateModel";
import { shownName, type ProcessAction, type ProcessEntry } from "../../models/processModel";
import { platformTexts } from "../../lib/runningPlatform";
import {
  Button,
  ContextMenu,
  ContextMenuContent,
  ContextMenuItem,
  ContextMenuSeparator,
  ContextMenuTrigger,
  Tooltip,
  TooltipContent,
  TooltipTrigger,
  cn,
  useScrollFadeMask,
} from "../ui";
import { statusLabel, statusLook } from "../../models/processStatus";
import {
  dropIndicator,
  dropTarget,
  moveRowDrag,
  setRowDragging,
  showsDropHint,
  startRowDrag,
  type DropIndicator,
  type RowDrag,
} from "../../models/rowDrag";

export interface ProcessListProps {
  processes: readonly ProcessEntry[];
  states: AppStates;
  selectedId: string | null | undefined;
  onSelect: (id: string) => void;
  onAdd: () => void;
  onAction: (action: ProcessAction, id: string) => void;
  /** Processes a kill or restart runs for. */
  terminating?: ReadonlySet<string>;
  onReorder: (id: string, to: number) => void;
  /** Files are being dragged over the window. */
  dragOver?: boolean;
  collapsed?: boolean;
  /** The collapse button shows only when this is given. */
  onCollapsedChange?: (collapsed: boolean) => void;
}

const ROW_SELECTOR = '[data-testid="process-row"]';

/** Vertical centre of every row, top to bottom, in view coordinates. */
function rowMidpoints(container: HTMLElement | null): number[] {
  if (!container) return [];
  return Array.from(container.querySelectorAll<HTMLElement>(ROW_SELECTOR), (row) => {
    const box = row.getBoundingClientRect();
    return box.top + box.height / 2;
  });
}

/** React keys for the rows; a repeated id (a hand-edited file) still gets a key of its own. */
function rowKeys(processes: readonly ProcessEntry[]): string[] {
  const seen = new Set<string>();
  return processes.map((entry, index) => {
    const key = seen.has(entry.id) ? `${entry.id}#${index}` : entry.id;
    seen.add(entry.id);
    return key;
  });
}

export function ProcessList({
  processes,
  states,
  selectedId,
  onSelect,
  onAdd,
  onAction,
  terminating,
  onReorder,
  dragOver = false,
  collapsed = false,
  onCollapsedChange,
}: ProcessListProps) {
  const scrollRef = useScrollFadeMask<HTMLDivElement>();
  const rowsRef = useRef<HTMLDivElement | null>(null);
  const empty = processes.length === 0;

  // ---- row dragging ----
  const dragRef = useRef<RowDrag | null>(null);
  const [drag, setDrag] = useState<RowDrag | null>(null);

  const putDrag = useCallback((next: RowDrag | null) => {
    dragRef.current = next;
    setDrag(next);
  }, []);

  const endDrag = useCallback(() => {
    if (!dragRef.current) return;
    putDrag(null);
    setRowDragging(false);
  }, [putDrag]);

  const onRowPointerDown = (event: ReactPointerEvent<HTMLButtonElement>, id: string, index: number) => {
    if (event.button !== 0 || processes.length < 2 || dragRef.current) return;
    putDrag(startRowDrag(id, index, event.pointerId, event.clientY, rowMidpoints(rowsRef.current)));
    try {
      event.currentTarget.setPointerCapture(event.pointerId);
    } catch {
      // The pointer is already gone; its release still reaches the row.
    }
  };

  const onRowPointerMove = (event: ReactPointerEvent<HTMLButtonElement>) => {
    const current = dragRef.current;
    if (!current || event.pointerId !== current.pointerId) return;
    const next = moveRowDrag(current, event.clientY);
    if (next === current) return;
    if (next.active) setRowDragging(true);
    putDrag(next);
  };

  const onRowPointerUp = (event: ReactPointerEvent<HTMLButtonElement>) => {
    const current = dragRef.current;
    if (!current || event.pointerId !== current.pointerId) return;
    endDrag();
    const target = dropTarget(current);
    if (target !== null) onReorder(current.id, target);
    // The click that follows selects the row.
  };

  const onRowPointerEnd = (event: ReactPointerEvent<HTMLButtonElement>) => {
    // Cancel, or capture lost without a release: no reorder.
    if (dragRef.current && event.pointerId === dragRef.current.pointerId) endDrag();
  };

  const active = drag?.active === true;

  useEffect(() => {
    if (!active) return;
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      event.preventDefault();
      endDrag();
    };
    window.addEventListener("keydown", onKeyDown);
    return () => window.removeEventListener("keydown", onKeyDown);
  }, [active, endDrag]);

  // A dragged process that leaves the list takes its row, and the release, with it.
  useEffect(() => {
    if (drag && !processes.some((entry) => entry.id === drag.id)) endDrag();
  }, [drag, processes, endDrag]);

  useEffect(
    () => () => {
      if (!dragRef.current) return;
      dragRef.current = null;
      setRowDragging(false);
    },
    [],
  );

  const indicator = active && drag ? dropIndicator(drag.from, drag.gap, processes.length) : null;

  // ---- room below the rows ----
  const [room, setRoom] = useState<number | null>(null);
  const observerRef = useRef<ResizeObserver | null>(null);
  const roomRef = useCallback((element: HTMLDivElement | null) => {
    observerRef.current?.disconnect();
    observerRef.current = null;
    setRoom(null);
    if (!element || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver((entries) => {
      const last = entries[entries.length - 1];
      if (last) setRoom(last.contentRect.height);
    });
    observer.observe(element);
    observerRef.current = observer;
  }, []);

  const keys = rowKeys(processes);

  return (
    <div
      data-testid="process-list"
      data-collapsed={collapsed ? "true" : undefined}
      className="flex h-full min-h-0 flex-col"
    >
      <div
        className={cn(
          "flex shrink-0 items-center pb-3 pt-4",
          collapsed ? "justify-center px-2" : "justify-between px-4",
        )}
      >
        {!collapsed && <h2 className="text-sm font-semibold">processes</h2>}
        <Tooltip>
          <TooltipTrigger asChild>
            <Button variant="secondary" size="icon-sm" className="size-7" aria-label="add process" onClick={onAdd}>
              <Plus />
            </Button>
          </TooltipTrigger>
          <TooltipContent side={collapsed ? "right" : "top"}>add process</TooltipContent>
        </Tooltip>
      </div>

      <div
        ref={scrollRef}
        className={cn("flex min-h-0 flex-1 flex-col overflow-y-auto", collapsed ? "px-1.5" : "px-2")}
      >
        {empty ? (
          !collapsed && <ProcessListEmpty dragOver={dragOver} />
        ) : (
          <>
            <div ref={rowsRef} className="flex shrink-0 flex-col gap-0.5">
              {processes.map((entry, index) => (
                <ProcessRow
                  key={keys[index]}
                  entry={entry}
                  status={statusOf(states, entry.id)}
                  selected={entry.id === selectedId}
                  collapsed={collapsed}
                  dragged={active && drag?.id === entry.id && drag.from === index}
                  anyDragging={active}
                  indicator={indicator?.index === index ? indicator.edge : null}
                  onSelect={onSelect}
                  onAction={onAction}
                  terminating={terminating?.has(entry.id) ?? false}
                  onPointerDown={(event) => onRowPointerDown(event, entry.id, index)}
                  onPointerMove={onRowPointerMove}
                  onPointerUp={onRowPointerUp}
                  onPointerEnd={onRowPointerEnd}
                />
              ))}
            </div>
            {!collapsed && (
              <div
                ref={roomRef}
                data-testid="process-list-drop-room"
                className="relative min-h-0 flex-1 overflow-hidden"
              >
                {showsDropHint(room) && (
                  <div
                    data-testid="process-list-drop-hint"
                    className="pointer-events-none absolute left-1/2 top-14 flex w-full max-w-36 -translate-x-1/2 flex-col items-center gap-2 text-center text-xs text-muted-foreground"
                  >
                    <FilePlus className="size-4" aria-hidden />
                    <span>drop an app or script here to add it</span>
                  </div>
                )}
              </div>
            )}
          </>
        )}

        {onCollapsedChange && (
          <div
            className={cn(
              "sticky bottom-0 mt-auto flex shrink-0 bg-gradient-to-b from-transparent to-background to-60% py-2",
              collapsed ? "justify-center" : "justify-end",
            )}
          >
            <Tooltip>
              <TooltipTrigger asChild>
                <Button
                  variant="ghost"
                  size="icon-sm"
                  aria-label={collapsed ? "expand the process list" : "collapse the process list"}
                  data-testid={collapsed ? "expand-sidebar" : "collapse-sidebar"}
                  onClick={() => onCollapsedChange(!collapsed)}
                >
                  {collapsed ? <PanelLeftOpen /> : <PanelLeftClose />}
                </Button>
              </TooltipTrigger>
              <TooltipContent side={collapsed ? "right" : "top"}>
                {collapsed ? "expand sidebar" : "collapse sidebar"}
              </TooltipContent>
            </Tooltip>
          </div>
        )}
      </div>
    </div>
  );
}

/** The list without processes. */
export function ProcessListEmpty({ dragOver = false }: { dragOver?: boolean }) {
  return (
    <div
      data-testid="process-list-empty"
      data-drag-over={dragOver ? "true" : undefined}
      className={cn(
        "m-2 flex flex-col items-center gap-2 rounded-lg border border-dashed px-4 py-10 text-center text-sm text-muted-foreground transition-colors",
        dragOver && "border-primary bg-primary/5",
      )}
    >
      <FilePlus className={cn("size-6", dragOver && "text-primary")} aria-hidden />
      <p className="font-medium text-foreground">no processes yet</p>
      <p className="text-xs">{platformTexts().dropHint}</p>
      <p className="text-xs">or use add process, above</p>
    </div>
  );
}

interface ProcessRowProps {
  entry: ProcessEntry;
  status: AppStatus;
  selected: boolean;
  collapsed: boolean;
  dragged: boolean;
  anyDragging: boolean;
  indicator: DropIndicator["edge"] | null;
  onSelect: (id: string) => void;
  onAction: (action: ProcessAction, id: string) => void;
  terminating: boolean;
  onPointerDown: (event: ReactPointerEvent<HTMLButtonElement>) => void;
  onPointerMove: (event: ReactPointerEvent<HTMLButtonElement>) => void;
  onPointerUp: (event: ReactPointerEvent<HTMLButtonElement>) => void;
  onPointerEnd: (event: ReactPointerEvent<HTMLButtonElement>) => void;
}

function ProcessRow({
  entry,
  status,
  selected,
  collapsed,
  dragged,
  anyDragging,
  indicator,
  onSelect,
  onAction,
  terminating,
  onPointerDown,
  onPointerMove,
  onPointerUp,
  onPointerEnd,
}: ProcessRowProps) {
  const name = shownName(entry);
  const label = statusLabel(status);
  const look = statusLook(status);
  const running = isActiveStatus(status);
  const id = entry.id;

  return (
    <ContextMenu>
      <Tooltip>
        <TooltipTrigger asChild>
          <ContextMenuTrigger asChild>
            <button
              type="button"
              data-testid="process-row"
              data-process-id={id}
              data-status={status}
              data-dragging={dragged ? "true" : undefined}
              aria-current={selected}
              aria-label={collapsed ? name : undefined}
              className={cn(
                "btn-sweep group relative flex w-full shrink-0 touch-none select-none items-center rounded-md text-left text-sm outline-none",
                collapsed ? "justify-center p-1" : "gap-2 px-1.5 py-2",
                selected ? "bg-accent text-accent-foreground" : "text-foreground/90",
                anyDragging ? "cursor-grabbing" : "cursor-pointer",
                dragged && "z-10 opacity-90 shadow-lg ring-1 ring-border",
              )}
              onClick={() => onSelect(id)}
              onContextMenu={() => onSelect(id)}
              onPointerDown={onPointerDown}
              onPointerMove={onPointerMove}
              onPointerUp={onPointerUp}
              onPointerCancel={onPointerEnd}
              onLostPointerCapture={onPointerEnd}
            >
              {collapsed ? (
                <span className="relative flex size-8 items-center justify-center">
                  <AppWindow data-testid="process-icon" className="size-5" aria-hidden />
                  <span
                    data-testid="rail-status-dot"
                    className={cn("absolute bottom-0.5 right-0.5 size-2 rounded-full ring-2 ring-background", look.dot)}
                  />
                </span>
              ) : (
                <>
                  <GripVertical
                    aria-hidden
                    className={cn(
                      "size-4 shrink-0 text-muted-foreground opacity-0 transition-opacity group-hover:opacity-60",
                      dragged && "opacity-70 group-hover:opacity-70",
                      anyDragging ? "cursor-grabbing" : "cursor-grab",
                    )}
                  />
                  <span className={cn("size-2 shrink-0 rounded-full", look.dot)} />
                  <AppWindow data-testid="process-icon" className="size-4 shrink-0" aria-hidden />
                  <span className="min-w-0 flex-1 truncate">{name}</span>
                </>
              )}
              {indicator && (
                <span
                  aria-hidden
                  data-drop-indicator={indicator}
                  className={cn(
                    "pointer-events-none absolute h-0.5 rounded-full bg-primary",
                    collapsed ? "inset-x-1" : "inset-x-2",
                    indicator === "top" ? "-top-0.5" : "-bottom-0.5",
                  )}
                />
              )}
            </button>
          </ContextMenuTrigger>
        </TooltipTrigger>
        <TooltipContent side="right">{collapsed ? `${name} — ${label}` : label}</TooltipContent>
      </Tooltip>
      <ContextMenuContent side="bottom" align="start" sideOffset={2}>
        <ContextMenuItem disabled={!running || terminating} onSelect={() => onAction("restart", id)}>
          <RotateCw />
          restart process
        </ContextMenuItem>
        <ContextMenuItem
          variant="destructive"
          disabled={!running || terminating}
          onSelect={() => onAction("kill", id)}
        >
          <Square />
          kill process
        </ContextMenuItem>
        <ContextMenuSeparator />
        <ContextMenuItem onSelect={() => onAction("duplicate", id)}>
          <Copy />
          duplicate
        </ContextMenuItem>
        <ContextMenuSeparator />
        <ContextMenuItem variant="destructive" onSelect={() => onAction("delete", id)}>
          <Trash2 />
          delete
        </ContextMenuItem>
      </ContextMenuContent>
    </ContextMenu>
  );
}
