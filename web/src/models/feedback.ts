// The issue report's data and its pure pieces: the payload the helper receives, what went
// through and what did not, the notices' texts, sizes and the description's cut.

/** A screenshot the host holds for the report. */
export interface StagedScreenshot {
  id: string;
  size: number;
  kind: "png" | "jpeg" | "webp";
  preview: string;
}

/** A video the host holds for the report. */
export interface StagedVideo {
  id: string;
  size: number;
  kind: "mp4" | "mov" | "webm";
  name: string;
}

export type FeedbackCategory = "bug" | "feature_request" | "compliment" | "rant" | "other";

/** The report handed to the agent's helper; keys in this order. */
export interface FeedbackPayload {
  category: FeedbackCategory;
  description: string;
  attachLogs: boolean;
  screenshots: string[];
  videos: string[];
}

export const CATEGORIES: readonly { value: FeedbackCategory; label: string }[] = [
  { value: "bug", label: "something broke" },
  { value: "feature_request", label: "wouldn't it be nice if..." },
  { value: "compliment", label: "actually, you're doing great" },
  { value: "rant", label: "i just need to vent" },
  { value: "other", label: "it's complicated" },
];

export const DEFAULT_CATEGORY: FeedbackCategory = "bug";

const MB = 1_048_576;
/** All attachments of one report together. */
export const MAX_TOTAL_BYTES = 100 * MB;
export const MAX_TOTAL_MB = 100;
export const MAX_SCREENSHOTS = 10;
export const MAX_VIDEOS = 20;
/** In UTF-16 code units. */
export const MAX_DESCRIPTION = 1_000;
export const SCREENSHOT_EXTENSIONS = ["png", "jpg", "jpeg", "webp"] as const;
export const VIDEO_EXTENSIONS = ["mp4", "mov", "webm"] as const;
export const PICKER_FILTER = {
  name: "screenshots and videos",
  extensions: [...SCREENSHOT_EXTENSIONS, ...VIDEO_EXTENSIONS],
};

/** The outside assistant that support may ask about a report's logs. */
export const OUTSIDE_ASSISTANT = "Anthropic's Claude";

export const TOO_LARGE = "attachments must total 100 MB or less";
export const TOO_MANY_SCREENSHOTS = `up to ${MAX_SCREENSHOTS} screenshots per issue`;
export const TOO_MANY_VIDEOS = `up to ${MAX_VIDEOS} videos per issue`;
export const PASTED_IMAGE = "pasted image";

export type Attachment = StagedScreenshot | StagedVideo;

/** Only videos carry a name. */
export const isVideo = (attachment: Attachment): attachment is StagedVideo => "name" in attachment;

export const totalBytes = (attachments: readonly Attachment[]): number =>
  attachments.reduce((sum, attachment) => sum + attachment.size, 0);

/** Megabytes with one decimal, never below 0.1. */
export function formatMb(bytes: number): string {
  return Math.max(bytes / MB, 0.1).toFixed(1);
}

/** The last component of a path, after the last slash or backslash. */
export function baseName(path: string): string {
  return path.slice(Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) + 1);
}

/** A picked file is a video when its extension, in any letter case, is one of the video ones. */
export function isVideoPath(path: string): boolean {
  const name = baseName(path);
  const dot = name.lastIndexOf(".");
  if (dot < 0) return false;
  return (VIDEO_EXTENSIONS as readonly string[]).includes(name.slice(dot + 1).toLowerCase());
}

const isHigh = (unit: number) => unit >= 0xd800 && unit <= 0xdbff;
const isLow = (unit: number) => unit >= 0xdc00 && unit <= 0xdfff;

/** At most 1,000 code units, one fewer where the cut would split a surrogate pair. */
export function cutDescription(text: string): string {
  if (text.length <= MAX_DESCRIPTION) return text;
  const end = isHigh(text.charCodeAt(MAX_DESCRIPTION - 1)) ? MAX_DESCRIPTION - 1 : MAX_DESCRIPTION;
  return text.slice(0, end);
}

/** The text with every unpaired surrogate replaced by U+FFFD. */
export function wellFormed(text: string): string {
  let out = "";
  for (let i = 0; i < text.length; i++) {
    const unit = text.charCodeAt(i);
    if (isHigh(unit) && i + 1 < text.length && isLow(text.charCodeAt(i + 1))) {
      out += text[i] + text[i + 1];
      i++;
    } else if (isHigh(unit) || isLow(unit)) {
      out += "\ufffd";
    } else {
      out += text[i];
    }
  }
  return out;
}

export function buildPayload(
  category: FeedbackCategory,
  description: string,
  attachLogs: boolean,
  attachments: readonly Attachment[],
): FeedbackPayload {
  return {
    category,
    description: wellFormed(description.trim()),
    attachLogs,
    screenshots: attachments.filter((a) => !isVideo(a)).map((a) => a.id),
    videos: attachments.filter(isVideo).map((a) => a.id),
  };
}

/** "a"; "a and b"; "a, b and c". */
export function joinItems(items: readonly string[]): string {
  if (items.length <= 1) return items[0] ?? "";
  return `${items.slice(0, -1).join(", ")} and ${items[items.length - 1]}`;
}

/** The helper's "done" answer for a report, each field kept only with its expected type. */
export interface SentAnswer {
  issueNumber?: number;
  logsAttached?: boolean;
  screenshotsAttached?: number;
  videosAttached?: number;
}

export function readAnswer(value: Record<string, unknown>): SentAnswer {
  const number = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : undefined);
  return {
    issueNumber: number(value.issueNumber),
    logsAttached: typeof value.logsAttached === "boolean" ? value.logsAttached : undefined,
    screenshotsAttached: number(value.screenshotsAttached),
    videosAttached: number(value.videosAttached),
  };
}

/** What the report carried. */
export interface SentReport {
  attachLogs: boolean;
  screenshots: number;
  videos: number;
}

interface Shortfall {
  text: string;
  /** Files missing; 0 for the logs. */
  files: number;
}

function missingFiles(noun: string, sent: number, attached: number | undefined): Shortfall | null {
  if (attached === undefined || attached >= sent) return null;
  const missing = sent - attached;
  if (attached > 0) return { text: `${missing} of ${sent} ${noun}s`, files: missing };
  return { text: sent === 1 ? `the ${noun}` : `the ${sent} ${noun}s`, files: missing };
}

/** What did not go through, in order; the logs only when the report asked for them. */
function shortfalls(answer: SentAnswer, report: SentReport): Shortfall[] {
  const list: Shortfall[] = [];
  if (report.attachLogs && answer.logsAttached === false) list.push({ text: "the logs", files: 0 });
  const shots = missingFiles("screenshot", report.screenshots, answer.screenshotsAttached);
  if (shots) list.push(shots);
  const videos = missingFiles("video", report.videos, answer.videosAttached);
  if (videos) list.push(videos);
  return list;
}

const counted = (k: number | undefined, noun: string) =>
  k === undefined || k === 0 ? [] : [`${k} ${noun}${k === 1 ? "" : "s"}`];

export interface SentToast {
  kind: "success" | "warning";
  title: string;
  description: string;
}

/** The notice after a report went through. */
export function sentToast(answer: SentAnswer, report: SentReport): SentToast {
  const sent = answer.issueNumber === undefined ? "sent" : `sent as #${answer.issueNumber}`;
  const missing = shortfalls(answer, report);
  if (missing.length > 0) {
    const it =
      missing.length >= 2
        ? "them"
        : missing[0].files === 0
          ? "the logs folder"
          : missing[0].files === 1
            ? "it"
            : "them";
    return {
      kind: "warning",
      title: `your issue was ${sent}, but ${joinItems(missing.map((m) => m.text))} could not be attached`,
      description: `try again, or send ${it} another way.`,
    };
  }
  const items = [
    "system info",
    answer.logsAttached === true ? "the logs" : "the last lines of the service log",
    ...counted(answer.screenshotsAttached, "screenshot"),
    ...counted(answer.videosAttached, "video"),
  ];
  return { kind: "success", title: `thanks — your issue was ${sent}`, description: `${joinItems(items)} went with it.` };
}
