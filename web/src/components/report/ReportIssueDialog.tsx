import { Loader2Icon } from "lucide-react";
import { useEffect, useRef, useState, type ClipboardEvent } from "react";
import { toast } from "sonner";
import { runHelper as runAgentHelper, type HelperOutcome, type HelperRunOptions } from "../../lib/agentHelper";
import {
  discardIssueScreenshots,
  errorText,
  stageIssueScreenshot,
  stageIssueScreenshotBytes,
  stageIssueVideo,
} from "../../lib/host";
import { openFileDialog } from "../../lib/platform";
import { useHelperWatch } from "../../hooks/useHelperWatch";
import { Button } from "../ui/button";
import { Checkbox } from "../ui/checkbox";
import { cn } from "../ui/cn";
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from "../ui/dialog";
import { fieldClasses } from "../ui/input";
import { Label } from "../ui/label";
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from "../ui/select";
import {
  baseName,
  buildPayload,
  CATEGORIES,
  cutDescription,
  DEFAULT_CATEGORY,
  isVideo,
  isVideoPath,
  MAX_DESCRIPTION,
  MAX_SCREENSHOTS,
  MAX_TOTAL_BYTES,
  MAX_VIDEOS,
  OUTSIDE_ASSISTANT,
  PASTED_IMAGE,
  PICKER_FILTER,
  readAnswer,
  sentToast,
  TOO_LARGE,
  TOO_MANY_SCREENSHOTS,
  TOO_MANY_VIDEOS,
  totalBytes,
  type Attachment,
  type FeedbackCategory,
} from "../../models/feedback";
import { ReportAttachments } from "./ReportAttachments";

/** A file on its way to the host: its label in notices, its kind, and its staging. */
interface Candidate {
  label: string;
  video: boolean;
  stage: (room: number) => Promise<Attachment>;
}

export interface ReportIssueDialogProps {
  open: boolean;
  onClose: () => void;
  /** Told when sending starts and ends. */
  onSendingChange?: (sending: boolean) => void;
  /** Runs the helper; rejects with the failure. */
  runHelper?: (mode: "report-issue", options: HelperRunOptions) => Promise<HelperOutcome>;
}

/** Staged files the report no longer holds; the answer and any failure do not matter. */
function discard(ids: string[]) {
  if (ids.length > 0) discardIssueScreenshots(ids).catch(() => undefined);
}

const HELP =
  "includes this machine's quarvel logs, quarvel kelpo's log, crash reports where the system keeps them, and a file list. " +
  "they can contain hostnames, user names, file paths and process names. kept 30 days. " +
  `quarvel support reads them and may use ${OUTSIDE_ASSISTANT}, an outside AI assistant, to help diagnose the issue.`;

/** Files an issue report: category, description, screenshots and videos staged on the host, logs. */
export function ReportIssueDialog({ open, onClose, onSendingChange, runHelper = runAgentHelper }: ReportIssueDialogProps) {
  const [category, setCategory] = useState<FeedbackCategory>(DEFAULT_CATEGORY);
  const [description, setDescription] = useState("");
  const [attachLogs, setAttachLogs] = useState(false);
  const [sending, setSending] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [status, setStatus] = useState("");
  const [attachments, setAttachments] = useState<readonly Attachment[]>([]);
  const [staging, setStaging] = useState(false);
  const [notices, setNotices] = useState<readonly string[]>([]);
  const [wasOpen, setWasOpen] = useState(false);

  // The staging loop reads these between its waits; renders lag behind.
  const mirror = useRef<readonly Attachment[]>([]);
  const errorBox = useRef<HTMLDivElement>(null);
  const generation = useRef(0);
  const busyRef = useRef(false);
  const sendingRef = useRef(false);
  const helper = useHelperWatch();
  const latest = useRef({ onClose, onSendingChange, runHelper, helper });
  latest.current = { onClose, onSendingChange, runHelper, helper };

  // Every opening starts afresh.
  if (open !== wasOpen) {
    setWasOpen(open);
    if (open) {
      setCategory(DEFAULT_CATEGORY);
      setDescription("");
      setAttachLogs(false);
      setSending(false);
      setError(null);
      setStatus("");
      setAttachments([]);
      setStaging(false);
      setNotices([]);
    }
  }

  // Closing (or the page going away) ends this opening: late answers are dropped and what is
  // still staged is discarded.
  useEffect(() => {
    if (!open) return;
    busyRef.current = false;
    const leave = () => {
      // What is being sent is the helper's now: a page going away mid-send leaves it alone.
      if (sendingRef.current) return;
      generation.current += 1;
      busyRef.current = false;
      const ids = mirror.current.map((a) => a.id);
      mirror.current = [];
      discard(ids);
    };
    window.addEventListener("pagehide", leave);
    return () => {
      window.removeEventListener("pagehide", leave);
      leave();
    };
  }, [open]);

  // A failure below the fields is brought into view.
  useEffect(() => {
    if (error !== null) errorBox.current?.scrollIntoView?.({ block: "nearest" });
  }, [error]);

  const setMirror = (next: readonly Attachment[]) => {
    mirror.current = next;
    setAttachments(next);
  };

  const add = async (candidates: readonly Candidate[]) => {
    if (candidates.length === 0) return;
    const opening = generation.current;
    busyRef.current = true;
    setStaging(true);
    setNotices([]);
    const problems: string[] = [];
    const problem = (text: string) => {
      if (!problems.includes(text)) problems.push(text);
    };

    for (const candidate of candidates) {
      const videos = mirror.current.filter(isVideo).length;
      const screenshots = mirror.current.length - videos;
      if (candidate.video && videos >= MAX_VIDEOS) {
        problem(TOO_MANY_VIDEOS);
        continue;
      }
      if (!candidate.video && screenshots >= MAX_SCREENSHOTS) {
        problem(TOO_MANY_SCREENSHOTS);
        continue;
      }
      const room = Math.max(0, MAX_TOTAL_BYTES - totalBytes(mirror.current));
      let staged: Attachment;
      try {
        staged = await candidate.stage(room);
      } catch (failure) {
        if (generation.current !== opening) return;
        problem(`${candidate.label}: ${errorText(failure)}`);
        continue;
      }
      if (generation.current !== opening) {
        discard([staged.id]);
        return;
      }
      if (staged.size > room) {
        // The host knows no room for screenshots: whatever does not fit goes at once.
        discard([staged.id]);
        problem(`${candidate.label}: ${TOO_LARGE}`);
        continue;
      }
      setMirror([...mirror.current, staged]);
    }
    setNotices(problems);
    setStaging(false);
    busyRef.current = false;
  };

  const pick = async () => {
    if (busyRef.current) return;
    const opening = generation.current;
    let answer: unknown;
    try {
      answer = await openFileDialog({ multiple: true, filters: [{ ...PICKER_FILTER, extensions: [...PICKER_FILTER.extensions] }] });
    } catch (failure) {
      if (generation.current === opening) setNotices([errorText(failure)]);
      return;
    }
    if (generation.current !== opening) return;
    const paths = (Array.isArray(answer) ? answer : typeof answer === "string" ? [answer] : []).filter(
      (path): path is string => typeof path === "string",
    );
    void add(
      paths.map((path) => {
        const video = isVideoPath(path);
        return {
          label: baseName(path),
          video,
          stage: (room: number) => (video ? stageIssueVideo(path, room) : stageIssueScreenshot(path)),
        };
      }),
    );
  };

  const paste = (event: ClipboardEvent<HTMLDivElement>) => {
    const items = Array.from(event.clipboardData?.items ?? []);
    if (items.some((item) => item.type === "text/plain")) return;
    const files = items
      .filter((item) => item.type.startsWith("image/"))
      .map((item) => item.getAsFile())
      .filter((file): file is File => file !== null);
    if (files.length === 0) return;
    event.preventDefault();
    if (busyRef.current) return;
    void add(
      files.map((file) => ({
        label: PASTED_IMAGE,
        video: false,
        stage: async () => stageIssueScreenshotBytes(new Uint8Array(await file.arrayBuffer())),
      })),
    );
  };

  const remove = (id: string) => {
    if (busyRef.current) return;
    setMirror(mirror.current.filter((a) => a.id !== id));
    discard([id]);
  };

  const submit = async () => {
    if (busyRef.current) return;
    const trimmed = description.trim();
    if (trimmed === "") {
      setError("please describe the issue before submitting.");
      return;
    }
    const opening = generation.current;
    busyRef.current = true;
    sendingRef.current = true;
    setSending(true);
    setError(null);
    latest.current.onSendingChange?.(true);
    const sent = mirror.current;
    const payload = buildPayload(category, trimmed, attachLogs, sent);
    try {
      const outcome = await latest.current.runHelper("report-issue", {
        ...latest.current.helper.watch(),
        payload,
        onEvent: (event) => {
          if (event.event === "status" && generation.current === opening) setStatus(event.value);
        },
      });
      // The staged files belong to the report now.
      mirror.current = [];
      setAttachments([]);
      const answer = readAnswer(outcome.terminal?.event === "done" ? outcome.terminal.value : {});
      const notice = sentToast(answer, {
        attachLogs,
        screenshots: payload.screenshots.length,
        videos: payload.videos.length,
      });
      toast[notice.kind](notice.title, { description: notice.description });
      latest.current.onClose();
    } catch (failure) {
      if (generation.current === opening) setError(errorText(failure));
    } finally {
      latest.current.helper.end();
      if (generation.current === opening) busyRef.current = false;
      sendingRef.current = false;
      setSending(false);
      setStatus("");
      latest.current.onSendingChange?.(false);
    }
  };

  const busy = sending || staging;
  // A send that printed nothing for a minute no longer holds the dialog.
  const locked = sending && !helper.stalled;
  const stopWaiting = () => {
    // The cancelled run no longer owns the staged files: a closing discards them.
    sendingRef.current = false;
    helper.stopWaiting();
  };
  const close = () => {
    if (locked) return;
    if (sending) stopWaiting();
    onClose();
  };
  const keepOpenWhileSending = (event: Event) => {
    if (locked) event.preventDefault();
  };

  return (
    <Dialog open={open} onOpenChange={(next) => !next && close()}>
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
            <Select value={category} onValueChange={(value) => setCategory(value as FeedbackCategory)} disabled={sending}>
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
              onChange={(event) => setDescription(cutDescription(event.target.value))}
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
            onAdd={() => void pick()}
            onRemove={remove}
          />

          <div className="flex items-start gap-2">
            <Checkbox
              id="feedback-attach-logs"
              data-testid="report-attach-logs"
              aria-describedby="feedback-attach-logs-help"
              checked={attachLogs}
              disabled={sending}
              onCheckedChange={(checked) => setAttachLogs(checked === true)}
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
          {sending && helper.stalled && (
            <Button variant="outline" data-testid="report-stop-waiting" onClick={stopWaiting}>
              stop waiting
            </Button>
          )}
          <Button variant="outline" disabled={locked} onClick={close}>
            cancel
          </Button>
          <Button disabled={busy || description.trim() === ""} onClick={() => void submit()}>
            {sending && <Loader2Icon data-testid="report-spinner" aria-hidden className="animate-spin" />}
            {sending ? "sending…" : "submit"}
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
