import "@testing-library/jest-dom/vitest";
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { toast } from "sonner";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeHost, flushPromises, installFakeHost, removeFakeHost } from "../lib/host.testing";
import { ReportIssue } from "./ReportIssue";
import { stubResizeObserver } from "../test/dom";

const MB = 1_048_576;
const RUN = "report-issue-0";

beforeAll(() => {
  stubResizeObserver();
  // jsdom's Blob has no arrayBuffer(); the web engine's has.
  Blob.prototype.arrayBuffer ??= function (this: Blob) {
    return new Promise<ArrayBuffer>((resolve, reject) => {
      const reader = new FileReader();
      reader.onload = () => resolve(reader.result as ArrayBuffer);
      reader.onerror = () => reject(reader.error);
      reader.readAsArrayBuffer(this);
    });
  };
});

let fake: FakeHost;
let ids: number;
/** File sizes by path, as the fake host finds them. */
let sizes: Map<string, number>;
let picked: unknown;

const idFor = (ext: string) => `${(++ids).toString(16).padStart(32, "0")}.${ext}`;

beforeEach(() => {
  fake = installFakeHost();
  ids = 0;
  sizes = new Map();
  picked = null;
  fake.on("plugin:dialog|open", () => picked);
  fake.on("stage_issue_screenshot", (args) => ({
    id: idFor("png"),
    size: sizes.get(String(args.path)) ?? 1000,
    kind: "png",
    preview: "data:image/png;base64,iVBORw0KGgo=",
  }));
  // The host refuses a video above the room it is given.
  fake.on("stage_issue_video", (args) => {
    const size = sizes.get(String(args.path)) ?? 1000;
    if (size > Number(args.room)) throw "attachments must total 100 MB or less";
    return { id: idFor("mp4"), size, kind: "mp4", name: String(args.path).split("/").pop() };
  });
  fake.on("discard_issue_screenshots", (args) => (args.ids as string[]).length);
  fake.on("agent_cli_start", () => RUN);
  fake.on("agent_cli_cancel", () => true);
});

afterEach(() => {
  cleanup();
  removeFakeHost();
  vi.restoreAllMocks();
});

function renderDialog(props: { onSendingChange?: (sending: boolean) => void } = {}) {
  const onClose = vi.fn();
  const view = render(<ReportIssue open onClose={onClose} {...props} />);
  const reopen = (open: boolean) => view.rerender(<ReportIssue open={open} onClose={onClose} {...props} />);
  return { onClose, view, reopen };
}

async function pick(...paths: string[]) {
  picked = paths;
  await act(async () => {
    fireEvent.click(screen.getByRole("button", { name: "add screenshots or video" }));
    await flushPromises(20 + paths.length * 10);
  });
}

const discarded = () => fake.callsOf("discard_issue_screenshots").flatMap((c) => c.args.ids as string[]);
const notice = () => screen.queryByTestId("report-attachment-notice")?.textContent ?? "";
const limit = () => screen.getByTestId("report-attachment-limit").textContent;

function describeIssue(text: string) {
  fireEvent.change(screen.getByTestId("report-description"), { target: { value: text } });
}

async function helperSays(stream: string, line: string | null, code: number | null = null) {
  await act(async () => {
    fake.emit("quarvel://agent-cli", { run: RUN, stream, line, code });
    await flushPromises(10);
  });
}

async function submit() {
  await act(async () => {
    fireEvent.click(screen.getByRole("button", { name: "submit" }));
    await flushPromises(10);
  });
}

describe("ReportIssue staging", () => {
  it("stages ten screenshots of a batch of twelve and says so once", async () => {
    renderDialog();
    await pick(...Array.from({ length: 12 }, (_, i) => `/shots/s${i}.png`));
    expect(screen.getAllByTestId("report-screenshot")).toHaveLength(10);
    expect(fake.callsOf("stage_issue_screenshot")).toHaveLength(10);
    expect(notice()).toBe("up to 10 screenshots per issue");
    expect(screen.getByAltText("screenshot 10")).toBeInTheDocument();
    expect(limit()).toBe("0.1 of 100 MB used");
  });

  it("stages a second video with the room left, and names it when it does not fit", async () => {
    sizes.set("/clips/first.mp4", 60 * MB).set("/clips/second.MP4", 50 * MB);
    renderDialog();
    expect(limit()).toBe("up to 100 MB, or paste an image");
    await pick("/clips/first.mp4", "/clips/second.MP4");
    expect(fake.callsOf("stage_issue_video").map((c) => c.args.room)).toEqual([104_857_600, 104_857_600 - 60 * MB]);
    expect(screen.getAllByTestId("report-video")).toHaveLength(1);
    expect(screen.getByTestId("report-video")).toHaveAttribute("title", "first.mp4");
    expect(screen.getByTestId("report-video")).toHaveTextContent("60.0 MB");
    expect(notice()).toBe("second.MP4: attachments must total 100 MB or less");
    expect(limit()).toBe("60.0 of 100 MB used");
  });

  it("discards at once a staged screenshot that exceeds the room, and stages the rest", async () => {
    sizes.set("/clips/long.webm", 100 * MB - 10).set("/shots/big.png", 11).set("/shots/tiny.png", 10);
    renderDialog();
    await pick("/clips/long.webm", "/shots/big.png", "/shots/tiny.png", "/shots/missing.png");
    fake.on("stage_issue_screenshot", () => {
      throw "cannot read /shots/gone.png: No such file or directory";
    });
    await pick("/shots/gone.png");
    expect(notice()).toBe("gone.png: cannot read /shots/gone.png: No such file or directory");

    const shots = fake.callsOf("stage_issue_screenshot");
    expect(shots.map((c) => c.args.path)).toEqual(["/shots/big.png", "/shots/tiny.png", "/shots/missing.png", "/shots/gone.png"]);
    expect(discarded()).toEqual([`${(2).toString(16).padStart(32, "0")}.png`, `${(4).toString(16).padStart(32, "0")}.png`]);
    expect(screen.getAllByTestId("report-screenshot")).toHaveLength(1);
    expect(limit()).toBe("100.0 of 100 MB used");
  });

  it("discards an answer that arrives after the dialog closed, and opens empty again", async () => {
    let answer!: (value: unknown) => void;
    fake.on("stage_issue_screenshot", () => new Promise((resolve) => (answer = resolve)));
    const { reopen } = renderDialog();
    await pick("/shots/late.png");
    expect(screen.getByTestId("report-attachment-spinner")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "add screenshots or video" })).toBeDisabled();

    reopen(false);
    await act(async () => {
      answer({ id: "f".repeat(32) + ".png", size: 5, kind: "png", preview: "data:image/png;base64,AA==" });
      await flushPromises(10);
    });
    expect(discarded()).toEqual(["f".repeat(32) + ".png"]);

    reopen(true);
    await act(() => flushPromises());
    expect(screen.queryByTestId("report-screenshot")).toBeNull();
    expect(screen.queryByTestId("report-attachment-spinner")).toBeNull();
    expect(limit()).toBe("up to 100 MB, or paste an image");
  });

  it("discards what is still staged on close and when the page goes away, never an empty list", async () => {
    const { reopen } = renderDialog();
    reopen(false);
    reopen(true);
    expect(fake.callsOf("discard_issue_screenshots")).toHaveLength(0);

    await pick("/shots/a.png", "/clips/b.mov");
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "remove screenshot" }));
      await flushPromises();
    });
    expect(discarded()).toEqual([`${(1).toString(16).padStart(32, "0")}.png`]);

    fake.on("discard_issue_screenshots", () => {
      throw "cannot remove: busy";
    });
    await act(async () => {
      window.dispatchEvent(new Event("pagehide"));
      await flushPromises();
    });
    reopen(false);
    expect(discarded()).toEqual([`${(1).toString(16).padStart(32, "0")}.png`, `${(2).toString(16).padStart(32, "0")}.mp4`]);
  });

  it("stages pasted images as bytes, leaves pasted text alone, and drops images while busy", async () => {
    let answer!: (value: unknown) => void;
    renderDialog();
    const dialog = screen.getByTestId("report-issue-dialog");
    const image = new File([new Uint8Array([0x89, 0x50, 0x4e, 0x47])], "image.png", { type: "image/png" });
    const clipboard = (...items: { type: string; file?: File }[]) => ({
      items: items.map((i) => ({ type: i.type, kind: i.file ? "file" : "string", getAsFile: () => i.file ?? null })),
    });

    const text = fireEvent.paste(dialog, { clipboardData: clipboard({ type: "text/plain" }, { type: "image/png", file: image }) });
    expect(text).toBe(true); // not cancelled: the text goes into the field
    expect(fake.callsOf("stage_issue_screenshot")).toHaveLength(0);

    fake.on("stage_issue_screenshot", () => new Promise((resolve) => (answer = resolve)));
    await act(async () => {
      expect(fireEvent.paste(dialog, { clipboardData: clipboard({ type: "image/png", file: image }) })).toBe(false);
      await flushPromises(10);
    });
    // The bytes are read from the pasted file first.
    await waitFor(() => expect(fake.callsOf("stage_issue_screenshot")).toHaveLength(1));
    const [call] = fake.callsOf("stage_issue_screenshot");
    expect(Array.from(new Uint8Array(call.options!.body as Uint8Array))).toEqual([0x89, 0x50, 0x4e, 0x47]);

    // While that one stages, another paste is swallowed and adds nothing.
    await act(async () => {
      expect(fireEvent.paste(dialog, { clipboardData: clipboard({ type: "image/png", file: image }) })).toBe(false);
      await flushPromises(10);
    });
    expect(fake.callsOf("stage_issue_screenshot")).toHaveLength(1);
    await act(async () => {
      answer({ id: "e".repeat(32) + ".png", size: 4, kind: "png", preview: "data:image/png;base64,iVBORw==" });
      await flushPromises(10);
    });
    expect(screen.getAllByTestId("report-screenshot")).toHaveLength(1);
  });

  it("asks the file dialog for several files of one filter; a cancel adds nothing, a failure is the notice", async () => {
    renderDialog();
    await pick("/clips/take.mp4");
    picked = null;
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "add screenshots or video" }));
      await flushPromises(20);
    });
    const options = {
      multiple: true,
      filters: [{ name: "screenshots and videos", extensions: ["png", "jpg", "jpeg", "webp", "mp4", "mov", "webm"] }],
    };
    expect(fake.callsOf("plugin:dialog|open").map((c) => c.args.options)).toEqual([options, options]);
    expect(screen.getAllByTestId("report-video")).toHaveLength(1);

    fake.on("plugin:dialog|open", () => {
      throw "the file dialog is not available";
    });
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "add screenshots or video" }));
      await flushPromises(20);
    });
    expect(notice()).toBe("the file dialog is not available");
    expect(screen.getAllByTestId("report-video")).toHaveLength(1);
  });

  it("cuts the description at 1,000 units, never inside an emoji, and counts what is kept", () => {
    renderDialog();
    const field = screen.getByTestId("report-description") as HTMLTextAreaElement;
    describeIssue("a".repeat(999) + "\u{1F600}");
    expect(field.value).toBe("a".repeat(999));
    expect(screen.getByTestId("report-remaining")).toHaveTextContent("1 characters left");
    describeIssue("   ");
    expect(screen.getByRole("button", { name: "submit" })).toBeDisabled();
  });
});

describe("ReportIssue sending", () => {
  it("keeps every attachment after a failed send and sends them again", async () => {
    const onSendingChange = vi.fn();
    const success = vi.spyOn(toast, "success");
    const { onClose } = renderDialog({ onSendingChange });
    sizes.set("/clips/take.mp4", 2 * MB);
    await pick("/shots/a.png", "/clips/take.mp4");
    describeIssue("  the player froze  ");
    fireEvent.click(screen.getByTestId("report-attach-logs"));
    await submit();

    expect(onSendingChange).toHaveBeenLastCalledWith(true);
    const payload = {
      category: "bug",
      description: "the player froze",
      attachLogs: true,
      screenshots: [`${(1).toString(16).padStart(32, "0")}.png`],
      videos: [`${(2).toString(16).padStart(32, "0")}.mp4`],
    };
    expect(JSON.stringify(fake.callsOf("agent_cli_start")[0].args)).toBe(
      JSON.stringify({ mode: "report-issue", payload, server: null }),
    );
    await helperSays("stdout", '{"event":"status","value":"uploading 1 screenshot"}');
    expect(screen.getByTestId("report-status")).toHaveTextContent("uploading 1 screenshot");
    expect(screen.getByTestId("report-spinner")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "sending…" })).toBeDisabled();
    expect(screen.getByRole("button", { name: "cancel" })).toBeDisabled();
    expect(screen.getByRole("button", { name: "remove screenshot" })).toBeDisabled();

    // No closing while sending, and a page going away leaves the files to the helper.
    window.dispatchEvent(new Event("pagehide"));
    fireEvent.keyDown(screen.getByTestId("report-issue-dialog"), { key: "Escape" });
    fireEvent.click(within(screen.getByTestId("report-issue-dialog")).getByRole("button", { name: "Close" }));
    expect(onClose).not.toHaveBeenCalled();

    await helperSays("stdout", '{"event":"error","value":"could not send the issue report: the server answered 503"}');
    await helperSays("exit", null, 1);
    expect(screen.getByTestId("report-error")).toHaveTextContent("could not send the report");
    expect(screen.getByTestId("report-error")).toHaveTextContent("the server answered 503");
    expect(screen.queryByTestId("report-status")).toBeNull();
    expect(onSendingChange).toHaveBeenLastCalledWith(false);
    expect(screen.getAllByTestId("report-screenshot")).toHaveLength(1);
    expect(screen.getAllByTestId("report-video")).toHaveLength(1);
    expect(discarded()).toEqual([]);

    await submit();
    expect(JSON.stringify(fake.callsOf("agent_cli_start")[1].args.payload)).toBe(JSON.stringify(payload));
    expect(screen.queryByTestId("report-error")).toBeNull();
    await helperSays(
      "stdout",
      '{"event":"done","value":{"issueNumber":1042,"logsAttached":true,"screenshotsAttached":1,"videosAttached":1}}',
    );
    await helperSays("exit", null, 0);
    expect(success).toHaveBeenCalledWith("thanks — your issue was sent as #1042", {
      description: "system info, the logs, 1 screenshot and 1 video went with it.",
    });
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("hands the sent files to the report: closing afterwards discards nothing", async () => {
    const warning = vi.spyOn(toast, "warning");
    const { reopen } = renderDialog();
    await pick("/shots/a.png");
    describeIssue("x");
    await submit();
    await helperSays("stdout", '{"event":"done","value":{"screenshotsAttached":0}}');
    await helperSays("exit", null, 0);
    expect(warning).toHaveBeenCalledWith("your issue was sent, but the screenshot could not be attached", {
      description: "try again, or send it another way.",
    });
    reopen(false);
    expect(fake.callsOf("discard_issue_screenshots")).toHaveLength(0);
  });

  it("fails a run that exits 0 without a terminal event with the helper's last lines", async () => {
    renderDialog();
    describeIssue("x");
    await submit();
    await helperSays("stderr", "Traceback (most recent call last):");
    await helperSays("stderr", "RuntimeError: boom");
    await helperSays("exit", null, 0);
    expect(screen.getByTestId("report-error")).toHaveTextContent("RuntimeError: boom");
  });

  it("offers to stop waiting for a send silent for a minute; then cancel, Escape and close work", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    try {
      const { onClose } = renderDialog();
      await pick("/shots/a.png");
      describeIssue("x");
      await submit();
      await act(() => vi.advanceTimersByTimeAsync(59_000));
      expect(screen.queryByRole("button", { name: "stop waiting" })).toBeNull();
      fireEvent.keyDown(screen.getByTestId("report-issue-dialog"), { key: "Escape" });
      expect(onClose).not.toHaveBeenCalled();
      await act(() => vi.advanceTimersByTimeAsync(1_000));

      // Stop waiting: the run is cancelled, the report stays to be sent again.
      await act(async () => {
        fireEvent.click(screen.getByRole("button", { name: "stop waiting" }));
        await flushPromises(10);
      });
      expect(fake.callsOf("agent_cli_cancel")[0].args).toEqual({ run: RUN });
      expect(screen.getByTestId("report-error")).toHaveTextContent("stopped waiting for the agent helper");
      expect(screen.getAllByTestId("report-screenshot")).toHaveLength(1);
      expect(discarded()).toEqual([]);

      // A second silent send: Escape after a minute stops waiting and closes, discarding the files.
      await submit();
      await act(() => vi.advanceTimersByTimeAsync(60_000));
      fireEvent.keyDown(screen.getByTestId("report-issue-dialog"), { key: "Escape" });
      expect(onClose).toHaveBeenCalledTimes(1);
      expect(fake.callsOf("agent_cli_cancel")).toHaveLength(2);
    } finally {
      vi.useRealTimers();
    }
  });
});
