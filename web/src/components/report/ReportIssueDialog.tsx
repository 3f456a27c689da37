import { Loader2Icon } from "lucide-react";
import { useEffect, useRef, type ClipboardEvent } from "react";
import { Button } from "../ui/button";
import { Checkbox } from "../ui/checkbox";
import { cn } from "../ui/cn";
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from "../ui/dialog";
import { fieldClasses } from "../ui/input";
import { Label } from "../ui/label";
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from "../ui/select";
import {
  CATEGORIES,
  cutDescription,
  MAX_DESCRIPTION,
  OUTSIDE_ASSISTANT,
  type Attachment,
  type FeedbackCategory,
} from "../../models/feedback";
import { ReportAttachments } from "./ReportAttachments";

export interface ReportIssueDialogProps {
  open: boolean;
  category: FeedbackCategory;
  description: string;
  attachLogs: boolean;
  sending: boolean;
  /** Files are being staged. */
  staging: boolean;
  /** The send printed nothing for a while: waiting for it can be stopped. */
  stalled: boolean;
  error: string | null;
  /** The helper's progress while sending. */
  status: string;
  attachments: readonly Attachment[];
  notices: readonly string[];
  onCategoryChange: (category: FeedbackCategory) => void;
  onDescriptionChange: (description: string) => void;
  onAttachLogsChange: (attach: boolean) => void;
  /** Opens the file picker. */
  onAdd: () => void;
  /** Images pasted into the dialog. */
  onPasteImages: (files: readonly File[]) => void;
  onRemove: (id: string) => void;
  onSubmit: () => void;
  onStopWaiting: () => void;
  onClose: () => void;
}

const HELP =
  "includes this machine's quarvel logs, quarvel kelpo's log, crash reports where the system keeps them, and a file list. " +
  "they can contain hostnames, user names, file paths and process names. kept 30 days. " +
  `quarvel support reads them and may use ${OUTSIDE_ASSISTANT}, an outside AI assistant, to help diagnose the issue.`;

/** The issue report form: category, description, attachments, logs, and the send's progress. */
export function ReportIssueDialog({
  open,
  category,
  description,
  attachLogs,
  sending,
  staging,
  stalled,
  error,
  status,
  attachments,
  notices,
  onCategoryChange,
  onDescriptionChange,
  onAttachLogsChange,
  onAdd,
  onPasteImages,
  onRemove,
  onSubmit,
  onStopWaiting,
  onClose,
}: ReportIssueDialogProps) {
  const errorBox = useRef<HTMLDivElement>(null);

  // A failure below the fields is brought into view.
  useEffect(() => {
    if (error !== null) errorBox.current?.scrollIntoView?.({ block: "nearest" });
  }, [error]);

  const paste = (event: ClipboardEvent<HTMLDivElement>) => {
    const items = Array.from(event.clipboardData?.items ?? []);
    if (items.some((item) => item.type === "text/plain")) return;
    const files = items
      .filter((item) => item.type.startsWith("image/"))
      .map((item) => item.getAsFile())
      .filter((file): file is File => file !== null);
    if (files.length === 0) return;
    event.preventDefault();
    onPasteImages(files);
  };

  const busy = sending || staging;
  // A send that printed nothing for a while no longer holds the dialog.
  const locked = sending && !stalled;
  const keepOpenWhileSending = (event: Event) => {
    if (locked) event.preventDefault();
  };

  return (
    <Dialog open={open} onOpenChange={(next) => !next && onClose()}>
      <DialogContent
        data-testid="report-issue-dialog"
        className="max-h-[calc(100vh-88px)] max-w-[28rem] grid-rows-[auto_minmax(0,1fr)_auto] sm:max-w-[28rem]"
        onPaste={paste}
        onEscapeKeyDown={keepOpenWhileSending}
        onPointerDownOutside={keepOpenWhileSending}
        onInteractOutside={keepOpenWhileSending}
      >
        <DialogHeader>
          <DialogTitle>submit issue</DialogTitle>
          <DialogDescription>
            help us improve quarvel. system info and the last lines of the service log always go with it.
          </DialogDescription>
        </DialogHeader>

        {/* The fields scroll when the window is lower than the dialog; title and buttons stay. */}
        <div className="-mx-1 flex min-h-0 flex-col gap-4 overflow-y-auto px-1 py-1">
          <div className="flex flex-col gap-2">
            <Label htmlFor="feedback-category">category</Label>
            <Select value={category} onValueChange={(value) => onCategoryChange(value as FeedbackCategory)} disabled={sending}>
              <SelectTrigger id="feedback-category" data-testid="report-category" className="w-full">
                <SelectValue />
              </SelectTrigger>
              <SelectContent>
                {CATEGORIES.map((c) => (
                  <SelectItem key={c.value} value={c.value}>
                    {c.label}
                  </SelectItem>
                ))}
              </SelectContent>
            </Select>
          </div>

          <div className="flex flex-col gap-2">
            <Label htmlFor="feedback-description">description</Label>
            <textarea
              id="feedback-description"
              data-testid="report-description"
              rows={6}
              placeholder="what happened, and what did you expect instead?"
              value={description}
              disabled={sending}
              onChange={(event) => onDescriptionChange(cutDescription(event.target.value))}
              className={cn(fieldClasses, "resize-none py-2")}
            />
            <p data-testid="report-remaining" className="text-right text-xs text-muted-foreground">
              {MAX_DESCRIPTION - description.length} characters left
            </p>
          </div>

          <ReportAttachments
            attachments={attachments}
            staging={staging}
            busy={busy}
            notices={notices}
            onAdd={onAdd}
            onRemove={onRemove}
          />

          <div className="flex items-start gap-2">
            <Checkbox
              id="feedback-attach-logs"
              data-testid="report-attach-logs"
              aria-describedby="feedback-attach-logs-help"
              checked={attachLogs}
              disabled={sending}
              onCheckedChange={(checked) => onAttachLogsChange(checked === true)}
              className="mt-0.5"
            />
            <div className="flex flex-col gap-1">
              <Label htmlFor="feedback-attach-logs">attach logs</Label>
              <p id="feedback-attach-logs-help" className="text-xs text-muted-foreground">
                {HELP}
              </p>
            </div>
          </div>

          {error !== null && (
            <div ref={errorBox} role="alert" data-testid="report-error" className="rounded-md border border-destructive/40 bg-destructive/10 p-3">
              <p className="text-sm font-medium text-destructive">could not send the report</p>
              <p className="mt-1 whitespace-pre-wrap break-words font-mono text-xs text-muted-foreground">{error}</p>
            </div>
          )}
        </div>

        <DialogFooter className="sm:items-center">
          {sending && (
            <p data-testid="report-status" aria-live="polite" className="mr-auto text-xs text-muted-foreground">
              {status}
            </p>
          )}
          {sending && stalled && (
            <Button variant="outline" data-testid="report-stop-waiting" onClick={onStopWaiting}>
              stop waiting
            </Button>
          )}
          <Button variant="outline" disabled={locked} onClick={onClose}>
            cancel
          </Button>
          <Button disabled={busy || description.trim() === ""} onClick={onSubmit}>
            {sending && <Loader2Icon data-testid="report-spinner" aria-hidden className="animate-spin" />}
            {sending ? "sending…" : "submit"}
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
