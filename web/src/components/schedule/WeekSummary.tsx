import type { ScheduleBlock } from "../../models/processModel";
import { cn } from "../ui";
import { BLOCK_COLORS, DAY_LETTERS, WEEKDAYS, weekBars } from "../../models/scheduleModel";

const DAY_MINUTES = 1440;
/** Shortest bar drawn, in percent of the column. */
const MIN_BAR = 2;

/** Seven columns, one per weekday, with a bar for each time window that starts on that day. */
export function WeekSummary({ schedules }: { schedules: readonly ScheduleBlock[] }) {
  const bars = weekBars(schedules);
  return (
    <div data-testid="week-summary" className="flex items-end gap-1.5">
      {WEEKDAYS.map((day, i) => {
        const dayBars = bars[day];
        const active = dayBars.length > 0;
        return (
          <div key={day} className="flex flex-col items-center gap-0.5">
            <div
              data-testid={`week-summary-${day}`}
              data-active={active}
              className={cn("relative h-16 w-5 overflow-hidden rounded-sm", active ? "bg-muted/40" : "bg-muted/20")}
            >
              {dayBars.map((bar, j) => (
                <div
                  key={j}
                  data-start={bar.start}
                  data-end={bar.end}
                  className={cn("absolute inset-x-0 rounded-[1px]", BLOCK_COLORS[bar.slot].bar)}
                  style={{
                    top: `${(bar.start / DAY_MINUTES) * 100}%`,
                    height: `${Math.max(((bar.end - bar.start) / DAY_MINUTES) * 100, MIN_BAR)}%`,
                  }}
                />
              ))}
            </div>
            <span
              className={cn(
                "text-[10px] font-medium leading-none",
                active ? BLOCK_COLORS[dayBars[0].slot].label : "text-muted-foreground/80 dark:text-muted-foreground/50",
              )}
            >
              {DAY_LETTERS[i]}
            </span>
          </div>
        );
      })}
    </div>
  );
}
