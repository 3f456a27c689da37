import { Clock } from "lucide-react";
import { useState } from "react";
import type { ScheduleBlock } from "../../models/processModel";
import {
  Button,
  Dialog,
  DialogClose,
  DialogContent,
  DialogDescription,
  DialogFooter,
  DialogHeader,
  DialogTitle,
} from "../ui";
import { ScheduleBlocksEditor } from "./ScheduleBlocksEditor";
import { normalizeSchedules, scheduleDescription, schedulesToSave } from "../../models/scheduleModel";
import { WeekSummary } from "./WeekSummary";

export interface ScheduleEditorDialogProps {
  open: boolean;
  /** The process's `schedules` as read from the file. */
  schedules: unknown;
  /** The site's time-zone name, or the empty text. */
  scheduleTimezone?: string;
  onClose: () => void;
  onSave: (schedules: ScheduleBlock[]) => void;
}

const PANEL = "rounded-lg border border-info-border bg-info-surface p-3";

/** Edits a process's weekly schedule; nothing leaves the dialog until "save schedule". */
export function ScheduleEditorDialog({ open, schedules, scheduleTimezone = "", onClose, onSave }: ScheduleEditorDialogProps) {
  const [blocks, setBlocks] = useState<ScheduleBlock[]>(() => normalizeSchedules(schedules));

  const save = () => {
    onSave(schedulesToSave(blocks));
    onClose();
  };

  return (
    <Dialog
      open={open}
      onOpenChange={(next) => {
        if (!next) onClose();
      }}
    >
      <DialogContent
        data-testid="schedule-editor"
        className="h-[min(544px,calc(100vh-88px))] grid-cols-[minmax(0,5fr)_minmax(0,6fr)] grid-rows-[auto_minmax(0,1fr)] gap-x-6 gap-y-4 sm:max-w-3xl"
      >
        <DialogHeader className="col-span-2">
          <DialogTitle>configure schedule</DialogTitle>
        </DialogHeader>

        <div className="flex min-h-0 flex-col gap-4 overflow-y-auto">
          <DialogDescription>{scheduleDescription(scheduleTimezone)}</DialogDescription>
          <div className={`flex flex-col gap-3 ${PANEL}`}>
            <div className="flex items-center gap-1.5 text-xs font-medium text-info">
              <Clock className="size-3.5" />
              week at a glance
            </div>
            <div className="flex justify-center">
              <WeekSummary schedules={blocks} />
            </div>
          </div>
        </div>

        <div className="flex min-h-0 flex-col gap-3">
          <div className={`min-h-0 flex-1 overflow-y-auto ${PANEL}`}>
            <ScheduleBlocksEditor blocks={blocks} onChange={setBlocks} />
          </div>
          <DialogFooter>
            <DialogClose asChild>
              <Button type="button" variant="outline">
                cancel
              </Button>
            </DialogClose>
            <Button type="button" onClick={save}>
              save schedule
            </Button>
          </DialogFooter>
        </div>
      </DialogContent>
    </Dialog>
  );
}
