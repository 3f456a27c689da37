// Issue attachments through the page's real bridge: a pasted image as a binary body, a picked
// screenshot and a picked video by path, each staged byte for byte in the data root's
// ipc/issue-attachments, the room of a report enforced, and every staged file discarded.
import { test } from "node:test";
import assert from "node:assert/strict";
import { open, readdir, readFile, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { startForTest } from "../harness/index.mjs";

const TEST_TIMEOUT = 180_000;
const ID = /^[0-9a-f]{32}\.(png|jpg|webp|mp4|mov|webm)$/;
const ROOM = 104_857_600;

// A 1 x 1 PNG, as the clipboard hands over a pasted image.
const PNG = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==",
  "base64",
);
const JPEG = Buffer.concat([Buffer.from([0xff, 0xd8, 0xff, 0xe0]), Buffer.alloc(60, 0x4a)]);

/** A sparse MP4 of `size` bytes behind an `ftyp isom` head. */
async function writeVideo(path, size) {
  const head = Buffer.concat([Buffer.from([0, 0, 0, 0x18]), Buffer.from("ftypisom"), Buffer.alloc(12)]);
  const file = await open(path, "w");
  try {
    await file.write(head);
    await file.truncate(size);
  } finally {
    await file.close();
  }
}

test("staging a pasted image, a picked screenshot and a video, then discarding them", { timeout: TEST_TIMEOUT }, async (t) => {
  const app = await startForTest(t, { args: ["--tray"] });
  const staging = join(app.folders.root, "ipc", "issue-attachments");
  const picked = join(app.folders.base, "picked");
  await writeFile(`${picked}.jpg`, JPEG);
  await writeVideo(`${picked} clip.mp4`, 60 * 1024 * 1024);
  await writeVideo(`${picked} second.mp4`, 50 * 1024 * 1024);

  const pasted = await app.invoke("stage_issue_screenshot", undefined, { body: PNG });
  assert.deepEqual(Object.keys(pasted), ["id", "size", "kind", "preview"]);
  assert.match(pasted.id, ID);
  assert.ok(pasted.id.endsWith(".png"));
  assert.equal(pasted.size, PNG.length);
  assert.equal(pasted.preview, `data:image/png;base64,${PNG.toString("base64")}`);
  assert.deepEqual(await readFile(join(staging, pasted.id)), PNG);

  const shot = await app.invoke("stage_issue_screenshot", { path: `${picked}.jpg` });
  assert.equal(shot.kind, "jpeg");
  assert.ok(shot.id.endsWith(".jpg"), shot.id);
  assert.deepEqual(await readFile(join(staging, shot.id)), JPEG);

  const video = await app.invoke("stage_issue_video", { path: `${picked} clip.mp4`, room: ROOM - pasted.size - shot.size });
  assert.deepEqual(video, { id: video.id, size: 60 * 1024 * 1024, kind: "mp4", name: "picked clip.mp4" });
  assert.match(video.id, ID);
  assert.deepEqual(await readFile(join(staging, video.id)), await readFile(`${picked} clip.mp4`));

  // The second video does not fit in what is left of the report's 100 MB.
  const room = ROOM - pasted.size - shot.size - video.size;
  const refused = await app.invokeResult("stage_issue_video", { path: `${picked} second.mp4`, room });
  assert.deepEqual(refused, { ok: false, error: "attachments must total 100 MB or less" });
  const wrong = await app.invokeResult("stage_issue_screenshot", { path: 5 });
  assert.deepEqual(wrong, { ok: false, error: "expected a file path or image bytes" });
  assert.deepEqual((await readdir(staging)).sort(), [pasted.id, shot.id, video.id].sort());

  assert.equal(await app.invoke("discard_issue_screenshots", { ids: [pasted.id, shot.id, video.id, pasted.id] }), 3);
  assert.deepEqual(await readdir(staging), []);
});
