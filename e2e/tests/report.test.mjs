// Issue reports from the console: screenshots pasted from the X clipboard and videos picked in
// the real file dialog are staged on the host, sent through the simulated agent's helper, and
// end up in the issue it records; a cancelled report leaves nothing staged.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { createHash } from "node:crypto";
import { open, readdir, readFile, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { promisify } from "node:util";
import { deflateSync } from "node:zlib";
import { alive, initAgentRoot, sim, startSession, waitFor, windowsOf } from "../harness/index.mjs";
import { spawnTracked, terminate } from "../harness/processes.mjs";

const TEST_TIMEOUT = 300_000;
const MB = 1_048_576;
const run = promisify(execFile);
const setHelper = (root, ...words) => sim("helper", root, ...words);
const ATTACHMENT = /^[0-9a-f]{32}\.(png|mp4)$/;

// ---- fixtures ----

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
const crc32 = (bytes) => {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
};
const chunk = (type, data) => {
  const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([length, body, crc]);
};

/** A small RGB PNG: diagonal colour bands, so the tile's preview shows something. */
function pngImage(width = 96, height = 64) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8);
  const rows = [];
  for (let y = 0; y < height; y++) {
    const row = Buffer.alloc(1 + width * 3);
    for (let x = 0; x < width; x++) row.set([(x * 4) & 255, (y * 4) & 255, ((x + y) * 2) & 255], 1 + x * 3);
    rows.push(row);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", deflateSync(Buffer.concat(rows))),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

/** Width and height from a PNG's header chunk. */
const pngSize = (png) => ({ width: png.readUInt32BE(16), height: png.readUInt32BE(20) });

/** A sparse file of `size` bytes behind an ISO media head of brand isom. */
async function sparseMp4(path, size) {
  const head = Buffer.alloc(24);
  head.writeUInt32BE(24, 0);
  head.write("ftypisom", 4, "ascii");
  head.writeUInt32BE(0x200, 12);
  head.write("isom", 16, "ascii");
  const file = await open(path, "w");
  await file.write(head, 0, head.length, 0);
  await file.truncate(size);
  await file.close();
}

async function sha256(path) {
  return createHash("sha256").update(await readFile(path)).digest("hex");
}

// ---- the page ----

const xdotool = (app, args) => run("xdotool", args, { env: { ...process.env, DISPLAY: app.display } });

const staged = async (root) => (await readdir(join(root, "ipc", "issue-attachments")).catch(() => [])).sort();

async function openReport(app) {
  await app.page.getByTestId("app-menu-trigger").click();
  await app.page.getByTestId("menu-report-issue").click();
  await app.page.getByTestId("report-issue-dialog").waitFor();
}

/** Ctrl+V typed into the console window, as a person pastes. */
async function pasteFromClipboard(app) {
  await app.page.getByTestId("report-description").click();
  const win = await app.window();
  await xdotool(app, ["windowfocus", "--sync", String(win.id)]);
  await xdotool(app, ["key", "--clearmodifiers", "ctrl+v"]);
}

const toastWith = (app, text) => app.page.locator("[data-sonner-toast]").filter({ hasText: text });

test("an issue report with a pasted screenshot and a picked video reaches the helper", { timeout: TEST_TIMEOUT }, async (t) => {
  const { folders, start } = await startSession(t, (f) => initAgentRoot(f.root, { scenario: "normal" }));
  const root = folders.root;
  await setHelper(root, "fast");

  const image = pngImage();
  const imagePath = join(folders.base, "clip.png");
  await writeFile(imagePath, image);
  const first = join(folders.base, "first.mp4");
  const second = join(folders.base, "second.mp4");
  await sparseMp4(first, 60 * MB);
  await sparseMp4(second, 50 * MB);

  const app = await start();
  await app.waitForMapped(true);
  await app.page.getByTestId("app-menu-trigger").waitFor();

  // The X clipboard holds the PNG for as long as xclip runs.
  const clipboard = spawnTracked("xclip", ["-quiet", "-selection", "clipboard", "-t", "image/png", "-i", imagePath], {
    env: { ...process.env, DISPLAY: app.display },
    stdio: "ignore",
  });
  t.after(() => terminate(clipboard));

  const description = "the wall display went dark after the update";
  let shotId;
  let shotBytes;
  let videoId;

  await t.test("a pasted image becomes a tile, staged with the bytes the page sent", async () => {
    await openReport(app);
    await app.page.getByTestId("report-description").fill(description);
    assert.equal(await app.page.getByTestId("report-attach-logs").getAttribute("data-state"), "unchecked");
    await pasteFromClipboard(app);
    await app.page.getByTestId("report-screenshot").waitFor();
    assert.equal(await app.page.getByTestId("report-description").inputValue(), description);
    const files = await staged(root);
    assert.equal(files.length, 1);
    assert.match(files[0], /^[0-9a-f]{32}\.png$/);
    shotId = files[0];
    // The web engine hands the page the clipboard's image as a PNG of its own encoding: the
    // staged file holds exactly the bytes the page sent, which its preview shows.
    shotBytes = await readFile(join(root, "ipc", "issue-attachments", shotId));
    const src = await app.page.getByTestId("report-screenshot").getAttribute("src");
    assert.equal(src, `data:image/png;base64,${shotBytes.toString("base64")}`);
    assert.deepEqual(pngSize(shotBytes), pngSize(image));
  });

  await t.test("two videos picked in the file dialog: the one that does not fit is named", async () => {
    const before = new Set((await windowsOf(app.display, app.pid)).map((w) => w.id));
    await app.page.getByRole("button", { name: "add screenshots or video" }).click();
    const dialog = await waitFor(
      async () => (await windowsOf(app.display, app.pid)).find((w) => w.mapped && !before.has(w.id)),
      { what: "the file dialog" },
    );
    await xdotool(app, ["windowfocus", "--sync", String(dialog.id)]);
    await xdotool(app, ["type", "--delay", "20", `"${first}" "${second}"`]);
    await xdotool(app, ["key", "Return"]);

    const notice = app.page.getByTestId("report-attachment-notice");
    await notice.waitFor();
    assert.equal(await notice.innerText(), "second.mp4: attachments must total 100 MB or less");
    assert.equal(await app.page.getByTestId("report-video").count(), 1);
    assert.equal(await app.page.getByTestId("report-video").getAttribute("title"), "first.mp4");
    assert.equal(await app.page.getByTestId("report-attachment-limit").innerText(), "60.0 of 100 MB used");

    const files = await staged(root);
    assert.equal(files.length, 2);
    videoId = files.find((name) => name.endsWith(".mp4"));
    assert.match(videoId, ATTACHMENT);
    assert.equal(await sha256(join(root, "ipc", "issue-attachments", videoId)), await sha256(first));

    await app.waitForAnimations();
    await app.screenshot("report-dialog.png");
  });

  await t.test("submit: the helper sends the report and takes the files", async () => {
    await setHelper(root, "fast", "hang");
    await app.page.getByRole("button", { name: "submit" }).click();
    await app.page.getByTestId("report-spinner").waitFor();
    await waitFor(async () => (await app.page.getByTestId("report-status").innerText()) === "sending the report", {
      what: "the helper's last status",
    });
    assert.equal(await app.page.getByRole("button", { name: "cancel" }).isDisabled(), true);
    await app.waitForAnimations();
    await app.screenshot("report-sending.png");

    await setHelper(root, "fast");
    const sent = toastWith(app, "thanks — your issue was sent as #1042");
    await sent.waitFor();
    assert.match(
      await sent.innerText(),
      /system info, the last lines of the service log, 1 screenshot and 1 video went with it\./,
    );
    await app.page.getByTestId("report-issue-dialog").waitFor({ state: "detached" });
    await app.waitForAnimations();
    await app.screenshot("report-sent.png");

    const payloads = (await readdir(join(root, "tmp"))).filter((n) => /^quarvel-feedback-report-issue-\d+\.json$/.test(n));
    assert.equal(payloads.length, 1);
    assert.equal(
      await readFile(join(root, "tmp", payloads[0]), "utf8"),
      JSON.stringify({ category: "bug", description, attachLogs: false, screenshots: [shotId], videos: [videoId] }),
    );
    const record = JSON.parse(await readFile(join(root, "logs", "issues", "issue-1042.json"), "utf8"));
    assert.equal(record.issueNumber, 1042);
    assert.deepEqual(await staged(root), []);
    const issueFolder = join(root, "logs", "issues", "issue-1042");
    assert.deepEqual((await readdir(issueFolder)).sort(), [shotId, videoId].sort());
    assert.deepEqual(await readFile(join(issueFolder, shotId)), shotBytes);
    assert.equal(await sha256(join(issueFolder, videoId)), await sha256(first));
  });

  await t.test("a cancelled report leaves nothing staged", async () => {
    await openReport(app);
    await pasteFromClipboard(app);
    await app.page.getByTestId("report-screenshot").waitFor();
    assert.equal((await staged(root)).length, 1);
    await app.page.getByRole("button", { name: "cancel" }).click();
    await app.page.getByTestId("report-issue-dialog").waitFor({ state: "detached" });
    await waitFor(async () => (await staged(root)).length === 0, { what: "the staging folder to be empty" });
  });

  await t.test("a failed send keeps the tiles and files; switched back, submit sends them", async () => {
    await setHelper(root, "fast", "error");
    await openReport(app);
    await app.page.getByTestId("report-description").fill("the kiosk froze again");
    await pasteFromClipboard(app);
    await app.page.getByTestId("report-screenshot").waitFor();
    const [kept] = await staged(root);
    const keptBytes = await readFile(join(root, "ipc", "issue-attachments", kept));
    await app.page.getByRole("button", { name: "submit" }).click();

    const error = app.page.getByTestId("report-error");
    await error.waitFor();
    assert.match(await error.innerText(), /could not send the report/);
    assert.match(await error.innerText(), /could not send the issue report: the server answered 503/);
    assert.equal(await app.page.getByTestId("report-screenshot").count(), 1);
    assert.deepEqual(await staged(root), [kept]);
    await app.waitForAnimations();
    await app.screenshot("report-failed.png");

    await setHelper(root, "fast");
    await app.page.getByRole("button", { name: "submit" }).click();
    await toastWith(app, "thanks — your issue was sent as #1043").waitFor();
    await app.page.getByTestId("report-issue-dialog").waitFor({ state: "detached" });
    assert.deepEqual(await staged(root), []);
    assert.deepEqual(await readdir(join(root, "logs", "issues", "issue-1043")), [kept]);
    assert.deepEqual(await readFile(join(root, "logs", "issues", "issue-1043", kept)), keptBytes);
  });

  await t.test("a send that never answers: after a minute stop waiting, then Escape closes and nothing stays staged", async () => {
    await setHelper(root, "fast", "hang");
    // The page's clock stands still from here; only runFor moves it.
    await app.page.clock.install();
    await app.page.clock.pauseAt(Date.now() + 1_000);
    await openReport(app);
    const dialog = app.page.getByTestId("report-issue-dialog");
    await app.page.getByTestId("report-description").fill("the kiosk hangs on send");
    await pasteFromClipboard(app);
    await app.page.getByTestId("report-screenshot").waitFor();
    const runsBefore = (await reportRuns(root)).length;
    await app.page.getByRole("button", { name: "submit" }).click();
    const pid = await waitFor(async () => {
      const runs = await reportRuns(root);
      return runs.length > runsBefore && runs.at(-1);
    }, { what: "the report helper to start" });

    // While it sends, Escape does not close; a minute of silence offers to stop waiting.
    await app.page.keyboard.press("Escape");
    await app.page.clock.runFor(60_000);
    await dialog.getByTestId("report-stop-waiting").filter({ hasText: "stop waiting" }).click();
    await dialog.getByTestId("report-error").filter({ hasText: "stopped waiting for the agent helper" }).waitFor();
    await waitFor(async () => !(await alive(pid)), { what: "the cancelled report helper to end" });
    assert.equal((await staged(root)).length, 1, "the report keeps its screenshot to send again");

    await app.page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    await waitFor(async () => (await staged(root)).length === 0, { what: "the staging folder to be empty" });
  });
});

/** Pids of the report helper runs, from the simulated helper's log. */
async function reportRuns(root) {
  const log = await readFile(join(root, "logs", "configure_site.log"), "utf8").catch(() => "");
  return [...log.matchAll(/mode report-issue started \(pid (\d+)\)/g)].map((m) => Number(m[1]));
}
