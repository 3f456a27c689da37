// A session page hears Ctrl with the mouse wheel, to pass it on to the machine it shows, and the
// viewer never zooms it: the real quarvel-kelpo-viewer under X, the wheel and keys sent by
// xdotool as a user's, every host answered by a local HTTPS server.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { ctrlWheel, waitFor, xdotool } from "../harness/index.mjs";
import { startHttpsServer } from "../harness/https-server.mjs";
import { startViewerForTest } from "../harness/viewer.mjs";

const SESSION = "https://app.quarvel.example/kelpo/z1/s1";

let server;
before(async () => {
  server = await startHttpsServer();
});
after(async () => {
  await server?.stop();
});

/** What a document reports of its size: the zoom changes both. */
const size = (page) => page.evaluate(() => ({ ratio: window.devicePixelRatio, width: window.innerWidth }));

/** Starts recording the wheel events that reach the document of `target` (a window). */
const RECORD = (target) => {
  target.__e2eWheels = [];
  target.addEventListener("wheel", (e) => target.__e2eWheels.push({ ctrl: e.ctrlKey, up: e.deltaY < 0 }), {
    passive: true,
  });
};

/** Records the wheel in `doc` (a page or frame), turns the wheel with Ctrl, then once without as
 * a marker that the turns before it are done; returns what `doc` heard. */
async function wheelHeardIn(viewer, win, doc, what) {
  await doc.evaluate(`(${RECORD})(window)`);
  await ctrlWheel(viewer.display, win.id, 3);
  await xdotool(viewer.display, ["click", "5"]);
  await waitFor(() => doc.evaluate(() => window.__e2eWheels.some((w) => !w.ctrl)), { what: `the plain wheel turn in ${what}` });
  const heard = await doc.evaluate(() => window.__e2eWheels);
  assert.ok(heard.some((w) => w.ctrl && w.up), `${what} heard Ctrl with the wheel: ${JSON.stringify(heard)}`);
}

const twoFrames = (page) => page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));

test("a session page hears Ctrl with the wheel, in its own document and in a frame, and keeps its size", async (t) => {
  const viewer = await startViewerForTest(t, { server, args: [SESSION] });
  const page = await viewer.page(SESSION);
  const [win] = await viewer.waitForWindows(1);
  const before = await size(page);
  await wheelHeardIn(viewer, win, page, "the page");
  // The zoom keys change nothing either.
  await xdotool(viewer.display, ["key", "ctrl+plus", "ctrl+equal", "ctrl+KP_Add"]);
  await twoFrames(page);
  assert.deepEqual(await size(page), before);

  // A frame over the whole page (the remote screen a session page may embed): its own document
  // hears the wheel with Ctrl, and neither it nor the page zooms.
  await page.evaluate(async (src) => {
    const frame = document.createElement("iframe");
    frame.src = src;
    frame.style.cssText = "position: fixed; inset: 0; width: 100%; height: 100%; border: 0; z-index: 10";
    const loaded = new Promise((done) => frame.addEventListener("load", done, { once: true }));
    document.body.append(frame);
    await loaded;
  }, `${SESSION}/frame`);
  const frame = page.frames().find((f) => f.url() === `${SESSION}/frame`);
  assert.ok(frame, "the frame is there");
  const frameBefore = await size(frame);
  await wheelHeardIn(viewer, win, frame, "the frame");
  await twoFrames(page);
  assert.deepEqual(await size(frame), frameBefore);
  assert.deepEqual(await size(page), before);
});
