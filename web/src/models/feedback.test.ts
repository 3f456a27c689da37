import { describe, expect, it } from "vitest";
import {
  buildPayload,
  cutDescription,
  formatMb,
  isVideoPath,
  joinItems,
  readAnswer,
  sentToast,
  type Attachment,
  type SentReport,
} from "./feedback";

describe("sentToast", () => {
  const report = (attachLogs: boolean, screenshots: number, videos: number): SentReport => ({
    attachLogs,
    screenshots,
    videos,
  });

  it.each([
    [
      "42, logs, 2 of 2 screenshots",
      { issueNumber: 42, logsAttached: true, screenshotsAttached: 2, videosAttached: 0 },
      report(true, 2, 0),
      ["success", "thanks — your issue was sent as #42", "system info, the logs and 2 screenshots went with it."],
    ],
    [
      "logs refused while asked for, 1 of 3 screenshots",
      { logsAttached: false, screenshotsAttached: 1 },
      report(true, 3, 0),
      ["warning", "your issue was sent, but the logs and 2 of 3 screenshots could not be attached", "try again, or send them another way."],
    ],
    [
      "logs not asked for, 1 of 3 screenshots",
      { logsAttached: false, screenshotsAttached: 1 },
      report(false, 3, 0),
      ["warning", "your issue was sent, but 2 of 3 screenshots could not be attached", "try again, or send them another way."],
    ],
    [
      "logs not asked for, everything else went",
      { issueNumber: 1042, logsAttached: false, screenshotsAttached: 1, videosAttached: 1 },
      report(false, 1, 1),
      [
        "success",
        "thanks — your issue was sent as #1042",
        "system info, the last lines of the service log, 1 screenshot and 1 video went with it.",
      ],
    ],
    [
      "only the one video missing",
      { issueNumber: 7, logsAttached: true, screenshotsAttached: 1, videosAttached: 0 },
      report(true, 1, 1),
      ["warning", "your issue was sent as #7, but the video could not be attached", "try again, or send it another way."],
    ],
    [
      "only the logs missing",
      { issueNumber: 8, logsAttached: false },
      report(true, 0, 0),
      ["warning", "your issue was sent as #8, but the logs could not be attached", "try again, or send the logs folder another way."],
    ],
    [
      "one of three screenshots missing",
      { issueNumber: 9, screenshotsAttached: 2 },
      report(false, 3, 0),
      ["warning", "your issue was sent as #9, but 1 of 3 screenshots could not be attached", "try again, or send it another way."],
    ],
    [
      "none of three screenshots, none of two videos",
      { screenshotsAttached: 0, videosAttached: 0 },
      report(false, 3, 2),
      ["warning", "your issue was sent, but the 3 screenshots and the 2 videos could not be attached", "try again, or send them another way."],
    ],
    [
      "an empty answer (the run ended with another terminal event)",
      {},
      report(true, 2, 1),
      ["success", "thanks — your issue was sent", "system info and the last lines of the service log went with it."],
    ],
  ])("%s", (_, answer, sent, [kind, title, description]) => {
    expect(sentToast(answer, sent)).toEqual({ kind, title, description });
  });

  it("reads only fields of the expected type from the helper's answer", () => {
    expect(readAnswer({ issueNumber: "42", logsAttached: 1, screenshotsAttached: 2, videosAttached: null })).toEqual({
      issueNumber: undefined,
      logsAttached: undefined,
      screenshotsAttached: 2,
      videosAttached: undefined,
    });
  });
});

describe("pure pieces", () => {
  it.each([
    [[], ""],
    [["a"], "a"],
    [["a", "b"], "a and b"],
    [["a", "b", "c", "d"], "a, b, c and d"],
  ])("joinItems(%j) is %j", (items, text) => {
    expect(joinItems(items)).toBe(text);
  });

  it.each([
    [1, "0.1"],
    [1_572_864, "1.5"],
    [62_914_560, "60.0"],
    [104_857_600, "100.0"],
  ])("formatMb(%d) is %s", (bytes, text) => {
    expect(formatMb(bytes)).toBe(text);
  });

  it.each([
    ["C:\\clips\\Demo.MP4", true],
    ["/home/ana/take.webm", true],
    ["/home/ana/screen.mov.png", false],
    ["/home/ana.mp4/notes", false],
    ["shot.jpeg", false],
  ])("isVideoPath(%j) is %s", (path, video) => {
    expect(isVideoPath(path)).toBe(video);
  });
});

describe("the description", () => {
  const emoji = "\u{1F600}"; // two UTF-16 units

  it.each([
    ["exactly 1,000 units", "a".repeat(1000), 1000],
    ["an emoji across unit 1,000", "a".repeat(999) + emoji + "tail", 999],
    ["an emoji ending at unit 1,000", "a".repeat(998) + emoji + "tail", 1000],
    ["plain text beyond 1,000", "b".repeat(1500), 1000],
  ])("%s is cut on a code point boundary", (_, text, kept) => {
    const cut = cutDescription(text);
    expect(cut).toBe(text.slice(0, kept));
    expect(() => encodeURIComponent(cut)).not.toThrow(); // throws on a lone surrogate
  });

  it("builds the payload with its keys in order, trimmed, ids by kind, and no lone surrogate", () => {
    const attachments: Attachment[] = [
      { id: "a".repeat(32) + ".png", size: 1, kind: "png", preview: "data:image/png;base64,AA==" },
      { id: "b".repeat(32) + ".mp4", size: 2, kind: "mp4", name: "take.mp4" },
      { id: "c".repeat(32) + ".jpg", size: 3, kind: "jpeg", preview: "data:image/jpeg;base64,AA==" },
    ];
    const payload = buildPayload("rant", "  froze \ud83d then \ude00 ok \u{1F600}  ", true, attachments);
    expect(JSON.stringify(payload)).toBe(
      JSON.stringify({
        category: "rant",
        description: "froze \ufffd then \ufffd ok \u{1F600}",
        attachLogs: true,
        screenshots: ["a".repeat(32) + ".png", "c".repeat(32) + ".jpg"],
        videos: ["b".repeat(32) + ".mp4"],
      }),
    );
  });
});
