import { Minus, Plus, Trash2 } from "lucide-react";
import type { ReactNode } from "react";
import type { ScheduleBlock } from "../../models/processModel";
import { Button, Tooltip, TooltipContent, TooltipTrigger, cn } from "../ui";
import {
  addBlock,
  addRange,
  blockColor,
  isOvernight,
  removeBlock,
  removeRange,
  setBlockDays,
  setBlockName,
  setRangeTime,
} from "../../models/scheduleModel";
import { TimeInput } from "./TimeInput";
import { WeekdayPicker } from "./WeekdayPicker";

export interface ScheduleBlocksEditorProps {
  blocks: readonly ScheduleBlock[];
  onChange: (blocks: ScheduleBlock[]) => void;
}

function RangeButton({ label, onClick, children }: { label: string; onClick: () => void; children: ReactNode }) {
  return (
    <Tooltip>
      <TooltipTrigger asChild>
        <Button type="button" variant="ghost" size="icon" className="size-6" aria-label={label} onClick={onClick}>
          {children}
        </Button>
      </TooltipTrigger>
      <TooltipContent>{label}</TooltipContent>
    </Tooltip>
  );
}

/** The editable list of schedule blocks; every change hands the whole new list to onChange. */
export function ScheduleBlocksEditor({ blocks, onChange }: ScheduleBlocksEditorProps) {
  return (
    <div className="flex flex-col gap-3">
      {blocks.map((block, index) => {
        const color = blockColor(block, index);
        const k = index + 1;
        const ranges = Array.isArray(block.ranges) ? block.ranges : [];
        return (
          <div key={index} data-block={index} className="flex flex-col gap-3 rounded-lg border p-3">
            <div className="flex items-center gap-2">
              <span className={cn("size-2.5 shrink-0 rounded-full", color.pill)} aria-hidden />
              <input
                type="text"
                value={typeof block.name === "string" ? block.name : ""}
                placeholder={`block ${k}`}
                aria-label={`block ${k} name`}
                className="w-full min-w-0 rounded-sm bg-transparent text-sm font-medium outline-none placeholder:text-muted-foreground focus-visible:ring-[3px] focus-visible:ring-ring/50"
                onChange={(event) => onChange(setBlockName(blocks, index, event.target.value))}
              />
              {blocks.length > 1 && (
                <Button
                  type="button"
                  variant="ghost"
                  size="icon"
                  className="size-6 text-danger hover:bg-danger-surface hover:text-danger"
                  aria-label={`remove block ${k}`}
                  onClick={() => onChange(removeBlock(blocks, index))}
                >
                  <Trash2 className="size-3.5" />
                </Button>
              )}
            </div>

            <WeekdayPicker
              value={Array.isArray(block.days) ? block.days : []}
              activeClassName={cn(color.pill, color.pillText)}
              onChange={(days) => onChange(setBlockDays(blocks, index, days))}
            />

            <div className="flex flex-col gap-2">
              {ranges.map((range, rangeIndex) => {
                const overnight = isOvernight(range);
                const last = rangeIndex === ranges.length - 1;
                return (
                  <div key={rangeIndex} data-range={rangeIndex} className="flex flex-col gap-1">
                    <div className="flex flex-wrap items-center gap-2">
                      <TimeInput
                        aria-label="start time"
                        value={range.start}
                        onChange={(time) => onChange(setRangeTime(blocks, index, rangeIndex, "start", time))}
                      />
                      <span className="text-xs text-muted-foreground">to</span>
                      <TimeInput
                        aria-label="stop time"
                        value={range.stop}
                        onChange={(time) => onChange(setRangeTime(blocks, index, rangeIndex, "stop", time))}
                      />
                      {overnight && (
                        <span className="whitespace-nowrap rounded-sm border border-warning-border/75 bg-warning-surface px-1.5 py-px text-[10px] font-medium text-warning">
                          +1 day
                        </span>
                      )}
                      {ranges.length > 1 && (
                        <RangeButton label="remove time range" onClick={() => onChange(removeRange(blocks, index, rangeIndex))}>
                          <Minus className="size-3.5" />
                        </RangeButton>
                      )}
                      {last && (
                        <RangeButton label="add time range" onClick={() => onChange(addRange(blocks, index))}>
                          <Plus className="size-3.5" />
                        </RangeButton>
                      )}
                    </div>
                    {overnight && (
                      <p className="text-[11px] text-warning dark:opacity-80">
                        ends the following day — schedule days control when it <em>starts</em>
                      </p>
                    )}
                  </div>
                );
              })}
              {ranges.length === 0 && (
                // A block read without readable ranges can still get one.
                <div className="flex items-center">
                  <RangeButton label="add time range" onClick={() => onChange(addRange(blocks, index))}>
                    <Plus className="size-3.5" />
                  </RangeButton>
                </div>
              )}
            </div>
          </div>
        );
      })}

      <Button
        type="button"
        variant="outline"
        size="sm"
        className="w-full border-dashed text-muted-foreground"
        onClick={() => onChange(addBlock(blocks))}
      >
        <Plus />
        add schedule block
      </Button>
    </div>
  );
}
