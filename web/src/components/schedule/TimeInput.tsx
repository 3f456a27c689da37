import { ChevronDown, ChevronUp } from "lucide-react";
import { useRef, useState, type KeyboardEvent, type MouseEvent } from "react";
import { cn } from "../ui";
import { USES_24_HOUR_CLOCK, formatTime, hourOf, parseTime, stepTime } from "../../models/scheduleModel";

export interface TimeInputProps {
  /** HH:MM, 24-hour. */
  value: string;
  onChange: (value: string) => void;
  /** Show and read times on a 24-hour clock (the page's clock by default). */
  twentyFourHour?: boolean;
  /** Accessible name of the field. */
  "aria-label"?: string;
}

const ARROW_STEP = 60;
const CHEVRON_STEP = 15;

/** One time field: typed text is read when the field is left; arrows and chevrons step the time. */
export function TimeInput({ value, onChange, twentyFourHour = USES_24_HOUR_CLOCK, ...rest }: TimeInputProps) {
  const field = useRef<HTMLInputElement>(null);
  const [typed, setTyped] = useState<string | null>(null);

  const commit = () => {
    if (typed === null) return;
    const parsed = parseTime(typed, twentyFourHour, hourOf(value));
    setTyped(null);
    if (parsed !== undefined) onChange(parsed);
  };

  const step = (minutes: number) => {
    const next = stepTime(value, minutes);
    onChange(next);
    if (field.current !== null && document.activeElement === field.current) setTyped(formatTime(next, twentyFourHour));
  };

  const onKeyDown = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === "Enter") {
      event.preventDefault();
      event.currentTarget.blur();
    } else if (event.key === "ArrowUp" || event.key === "ArrowDown") {
      event.preventDefault();
      step(event.key === "ArrowUp" ? ARROW_STEP : -ARROW_STEP);
    }
  };

  // A press keeps the focus where it is; a click with detail 0 comes from assistive tech.
  const chevron = (minutes: number) => ({
    onMouseDown: (event: MouseEvent) => {
      event.preventDefault();
      step(minutes);
    },
    onClick: (event: MouseEvent) => {
      if (event.detail === 0) step(minutes);
    },
  });

  return (
    <div className="inline-flex items-center gap-0.5">
      <input
        ref={field}
        type="text"
        inputMode="text"
        autoComplete="off"
        spellCheck={false}
        title="type a time (e.g. 9:00, 5pm, 17:00) or use ↑↓ arrows"
        aria-label={rest["aria-label"]}
        className={cn(
          "rounded-md border border-border bg-background py-0.5 text-center text-[11px] font-medium outline-none",
          "focus-visible:border-ring focus-visible:ring-[3px] focus-visible:ring-ring/50",
          "selection:bg-selection selection:text-selection-foreground",
          twentyFourHour ? "w-14" : "w-[72px]",
        )}
        value={typed ?? formatTime(value, twentyFourHour)}
        onFocus={(event) => {
          const input = event.currentTarget;
          const shown = formatTime(value, twentyFourHour);
          setTyped(shown);
          // Not when typing has already begun before the frame came.
          requestAnimationFrame(() => {
            if (document.activeElement === input && input.value === shown) input.select();
          });
        }}
        onChange={(event) => setTyped(event.target.value)}
        onBlur={commit}
        onKeyDown={onKeyDown}
      />
      <div className="flex flex-col">
        <button
          type="button"
          tabIndex={-1}
          aria-label="+15 min"
          className="flex h-2.5 cursor-pointer items-center text-muted-foreground hover:text-foreground"
          {...chevron(CHEVRON_STEP)}
        >
          <ChevronUp className="size-2.5" />
        </button>
        <button
          type="button"
          tabIndex={-1}
          aria-label="-15 min"
          className="flex h-2.5 cursor-pointer items-center text-muted-foreground hover:text-foreground"
          {...chevron(-CHEVRON_STEP)}
        >
          <ChevronDown className="size-2.5" />
        </button>
      </div>
    </div>
  );
}
