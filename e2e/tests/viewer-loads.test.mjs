// Viewer windows whose load brings no page of their own, or a page that never finishes: a
// redirect to an address the viewer does not show, a 204, a download, a body that stalls, a page
// that comes late. The window is never a dead end: the bar offers Try again and Close and moves
// the window, running the link again asks the server again, and a page that comes is not covered.
import { test } from "node:test";
import assert from "node:assert/strict";
import { waitFor } from "../harness/index.mjs";
import { httpsServerForTests } from "../harness/https-server.mjs";
import { newWindow, startViewerForTest } from "../harness/viewer.mjs";
import { clickButton, dragByBar, errorBar, waitForBar, windowNow } from "../harness/viewer-bar.mjs";

const PROD = "app.quarvel.example";
const url = (path) => `https://${PROD}${path}`;
// The longest a load runs before its window offers to load it again, and a margin for a busy machine.
const BOUND_WAIT = 60_000;

// Answers that end a load without a document of its own, by the first segment /kelpo/r-<kind>/.
const KINDS = {
  "other-host": (res) => res.writeHead(302, { location: "https://signout.other.example/bye?from=expired" }).end(),
  http: (res, path) => res.writeHead(302, { location: `http://${PROD}${path}` }).end(),
  "other-port": (res, path) => res.writeHead(302, { location: `https://${PROD}:8443${path}` }).end(),
  "no-content": (res) => res.writeHead(204).end(),
  download: (res) =>
    res
      .writeHead(200, { "content-type": "application/octet-stream", "content-disposition": 'attachment; filename="x.bin"' })
      .end(Buffer.alloc(4096, 7)),
};

const LATE_MS = 25_000;
const page = (body) => `<!doctype html><html><head><meta charset="utf-8"><title>late</title>
<style>html, body { margin: 0; background: #0b1a2b; color: #f4f7fb; }</style></head><body>${body}`;
const held = new Set();

function handle(req, res, host, path) {
  if (host !== PROD) return false;
  const kind = /^\/kelpo\/r-([a-z-]+)\//.exec(path)?.[1];
  if (kind && KINDS[kind]) {
    KINDS[kind](res, path);
    return true;
  }
  const html = { "content-type": "text/html; charset=utf-8", "cache-control": "no-store" };
  if (path.startsWith("/kelpo/stall/")) {
    // Headers and the start of the body, then nothing for as long as the test runs.
    held.add(res);
    res.writeHead(200, html);
    res.write(page("<p>partial"));
    return true;
  }
  if (path.startsWith("/kelpo/late-")) {
    held.add(res);
    const whole = path.startsWith("/kelpo/late-all/");
    if (!whole) {
      res.writeHead(200, html);
      res.write(page("<p>first part"));
    }
    const timer = setTimeout(() => {
      held.delete(res);
      if (whole) res.writeHead(200, html).write(page(""));
      res.end('<p id="done">the rest</p></body></html>');
    }, LATE_MS);
    res.on("close", () => clearTimeout(timer));
    return true;
  }
  return false;
}

const server = httpsServerForTests({ handle, held });

const asked = (prefix) => server.pageRequests(PROD).filter((r) => r.path.startsWith(prefix)).length;
const reached = (prefix, more = 0) =>
  waitFor(() => asked(prefix) > more, { what: `a request for ${prefix} (beyond ${more})` });


/** The bar is there, moves the window, and the same link again reaches the server and keeps the bar. */
async function deadEndCheck(viewer, win, link, prefix) {
  const moved = await dragByBar(viewer, win).catch(async (error) => {
    throw new Error(`${error.message}; the viewer's log:\n${(await viewer.logText()).slice(-3000)}`);
  });
  const before = asked(prefix);
  assert.equal((await viewer.laterStart([link])).code, 0, `the same link again: ${link}`);
  await reached(prefix, before);
  return waitForBar(viewer, moved).catch(async (error) => {
    throw new Error(`${error.message} after the link again; the viewer's log:\n${(await viewer.logText()).slice(-3000)}`);
  });
}

for (const kind of Object.keys(KINDS)) {
  test(`a first start answered by ${kind}: the bar, the window moves, and the same link again reaches the server`, async (t) => {
    const prefix = `/kelpo/r-${kind}/first`;
    const link = url(`${prefix}?token=a%2Bb`);
    const viewer = await startViewerForTest(t, { server, args: [link] });
    const [main] = await viewer.waitForWindows(1);
    await reached(prefix);
    await deadEndCheck(viewer, main, link, prefix);
    assert.match(await viewer.logText(), /a page could not be loaded: /);
  });
}

test("hand-overs answered by each kind open windows with the bar that move, load again and close; a start while main is on its way to another page loads it", async (t) => {
  const home = url("/kelpo/h0/main");
  const viewer = await startViewerForTest(t, { server, args: [home] });
  const [main] = await viewer.waitForWindows(1);
  await waitFor(() => viewer.evaluateRaw(home, 'document.readyState === "complete"'), { what: "the main page" });

  for (const kind of Object.keys(KINDS)) {
    const prefix = `/kelpo/r-${kind}/hand`;
    const link = url(`${prefix}?token=c`);
    const known = (await viewer.windows()).map((w) => w.id);
    assert.equal((await viewer.laterStart([link])).code, 0, `the hand-over of ${link}`);
    const win = await newWindow(viewer, known);
    await reached(prefix);
    const bar = await deadEndCheck(viewer, win, link, prefix);
    // Close: a window without a page of the service closes at once.
    await clickButton(viewer, bar, 1);
    await waitFor(async () => (await windowNow(viewer, win.id)) === null, { what: `the ${kind} window closed` });
  }

  // The main window is sent to the picker, which answers late; a start of its session meanwhile
  // is not taken for "main shows it already": the session is loaded again.
  const before = asked("/kelpo/h0/main");
  assert.equal((await viewer.laterStart([url("/kelpo?__slow")])).code, 0);
  await reached("/kelpo?__slow");
  assert.equal((await viewer.laterStart([home])).code, 0);
  await reached("/kelpo/h0/main", before);
  await waitFor(() => viewer.evaluateRaw(home, 'document.readyState === "complete"'), { what: "the session again" });
  assert.equal((await viewer.windows()).length, 1);
  assert.equal((await viewer.windows())[0].id, main.id);
});

test("a body that stalls after its headers: the window offers Try again and Close, moves, and Try again reaches the server", async (t) => {
  const prefix = "/kelpo/stall/s1";
  const viewer = await startViewerForTest(t, { server, args: [url(`${prefix}?token=s`)] });
  const [win] = await viewer.waitForWindows(1);
  await reached(prefix);
  await waitForBar(viewer, win, { timeout: BOUND_WAIT });
  await viewer.screenCapture("viewer-stalled-body.png");
  assert.match(await viewer.logText(), /a page has not finished loading within 20 s/);
  const moved = await dragByBar(viewer, win);

  const bar = await waitForBar(viewer, moved);
  const before = asked(prefix);
  await clickButton(viewer, bar, 0);
  await reached(prefix, before);
  // The page is asked for again and does come (stalling again): no start failure is told.
  await waitFor(() => viewer.evaluateRaw((u) => u.startsWith(url(prefix)), "document.body.textContent.includes('partial')"), {
    what: "the partial page again",
  });
  assert.doesNotMatch(await viewer.logText(), /did not start loading it/);

  await clickButton(viewer, await waitForBar(viewer, moved, { timeout: BOUND_WAIT }), 1);
  assert.deepEqual(await viewer.waitForExit(15_000), { code: 0, signal: null });
});

test("pages that come after 25 s show and are usable, with no bar left over them", async (t) => {
  const whole = url("/kelpo/late-all/s1?token=l");
  const body = url("/kelpo/late-body/s2?token=m");
  const viewer = await startViewerForTest(t, { server, args: [whole] });
  const [main] = await viewer.waitForWindows(1);
  assert.equal((await viewer.laterStart([body])).code, 0);
  const second = await newWindow(viewer, [main.id]);
  await reached("/kelpo/late-all/s1");
  await reached("/kelpo/late-body/s2");

  for (const [link, win] of [
    [whole, main],
    [body, second],
  ]) {
    await waitFor(() => viewer.evaluateRaw(link, 'document.readyState === "complete" && !!document.getElementById("done")'), {
      what: `${link} complete`,
      timeout: BOUND_WAIT,
    });
    await waitFor(async () => (await errorBar(viewer.display, (await windowNow(viewer, win.id)) ?? win)) === null, {
      what: `no bar over ${link}`,
    });
  }
  const log = await viewer.logText();
  assert.doesNotMatch(log, /did not start loading it/);
});
