// The issue-report dialog wired to the host: files staged and discarded on the host, the
// report sent by the agent's helper, the outcome told in a toast.

import { useEffect, useRef, useState } from "react";
import { toast } from "sonner";
import { runHelper as runAgentHelper, type HelperOutcome, type HelperRunOptions } from "../lib/agentHelper";
import {
  discardIssueScreenshots,
  errorText,
  stageIssueScreenshot,
  stageIssueScreenshotBytes,
  stageIssueVideo,
} from "../lib/host";
import { openFileDialog } from "../lib/platform";
import { useHelperWatch } from "../hooks/useHelperWatch";
import {
  baseName,
  buildPayload,
  DEFAULT_CATEGORY,
  isVideo,
  isVideoPath,
  MAX_SCREENSHOTS,
  MAX_TOTAL_BYTES,
  MAX_VIDEOS,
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
} from "../models/feedback";
import { ReportIssueDialog } from "../components/report/ReportIssueDialog";

/** A file on its way to the host: its label in notices, its kind, and its staging. */
interface Candidate {
  label: string;
  video: boolean;
  stage: (room: number) => Promise<Attachment>;
}

export interface ReportIssueProps {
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

export function useReportIssue({ open, onClose, onSendingChange, runHelper = runAgentHelper }: ReportIssueProps) {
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

  const pasteImages = (files: readonly File[]) => {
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

  return {
    category,
    description,
    attachLogs,
    sending,
    staging,
    stalled: helper.stalled,
    error,
    status,
    attachments,
    notices,
    onCategoryChange: setCategory,
    onDescriptionChange: setDescription,
    onAttachLogsChange: setAttachLogs,
    onAdd: () => void pick(),
    onPasteImages: pasteImages,
    onRemove: remove,
    onSubmit: () => void submit(),
    onStopWaiting: stopWaiting,
    onClose: close,
  };
}

/** Files an issue report: category, description, screenshots and videos staged on the host, logs. */
export function ReportIssue(props: ReportIssueProps) {
  return <ReportIssueDialog open={props.open} {...useReportIssue(props)} />;
}
