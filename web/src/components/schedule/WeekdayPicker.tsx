import { useEffect, useRef, useState, type MouseEvent } from "react";
import type { DayKey } from "../../models/processModel";
import { cn } from "../ui";
import { DAY_LETTERS, DAY_TITLES, WEEKDAYS, withDay, withoutDay, toggleDay } from "../../models/scheduleModel";

export interface WeekdayPickerProps {
  /** Selected day keys, in selection order. */
  value: readonly string[];
  onChange: (days: string[]) => void;
  /** Classes of a selected day. */
  activeClassName?: string;
}

type DragMode = "add" | "remove";

function finePointer(): boolean {
  return typeof window !== "undefined" && typeof window.matchMedia === "function"
    ? window.matchMedia("(pointer: fine)").matches
    : false;
}

/**
 * Seven day toggles. With a fine pointer a press chooses add or remove and a drag across
 * other days applies the same; the click that follows a press is ignored. A click from the
 * keyboard (or from assistive tech) always toggles its day.
 */
export function WeekdayPicker({ value, onChange, activeClassName }: WeekdayPickerProps) {
  const [dragSelect] = useState(finePointer);
  const drag = useRef<DragMode | null>(null);
  // Events of one drag may come faster than renders: always edit the newest list.
  const latest = useRef(value);
  latest.current = value;

  const commit = (days: string[]) => {
    latest.current = days;
    onChange(days);
  };

  const apply = (mode: DragMode, day: DayKey) => {
    const selected = latest.current.includes(day);
    if (mode === "add" && !selected) commit(withDay(latest.current, day));
    if (mode === "remove" && selected) commit(withoutDay(latest.current, day));
  };

  useEffect(() => {
    if (!dragSelect) return undefined;
    const end = () => {
      drag.current = null;
    };
    window.addEventListener("mouseup", end);
    return () => window.removeEventListener("mouseup", end);
  }, [dragSelect]);

  const onMouseDown = (event: MouseEvent, day: DayKey) => {
    if (!dragSelect) return;
    event.preventDefault();
    const mode: DragMode = latest.current.includes(day) ? "remove" : "add";
    drag.current = mode;
    apply(mode, day);
  };

  const onMouseEnter = (day: DayKey) => {
    if (drag.current) apply(drag.current, day);
  };

  const onClick = (event: MouseEvent, day: DayKey) => {
    // A pointer click has already been handled by its press; detail 0 marks a keyboard click.
    if (dragSelect && event.detail !== 0) return;
    commit(toggleDay(latest.current, day));
  };

  return (
    <div className="flex flex-wrap gap-1">
      {WEEKDAYS.map((day, i) => {
        const selected = value.includes(day);
        return (
          <button
            key={day}
            type="button"
            title={DAY_TITLES[i]}
            aria-label={DAY_TITLES[i]}
            aria-pressed={selected}
            data-day={day}
            className={cn(
              "flex size-7 cursor-pointer select-none items-center justify-center rounded-full text-[10px] font-medium transition-colors",
              selected ? activeClassName : "bg-card-sunken text-muted-foreground hover:bg-accent hover:text-accent-foreground",
            )}
            onMouseDown={(event) => onMouseDown(event, day)}
            onMouseEnter={() => onMouseEnter(day)}
            onClick={(event) => onClick(event, day)}
          >
            {DAY_LETTERS[i]}
          </button>
        );
      })}
    </div>
  );
}
