// Viewer links the engine gets as they were given, and loads that go nowhere: a broken escape
// changes only itself, and an address the engine never loads (or a load that never ends) leaves
// a window with the error bar — Try again, Close, and dragged by the bar — never a dead one.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createServer, connect } from "node:net";
import { waitFor } from "../harness/index.mjs";
import { startHttpsServer } from "../harness/https-server.mjs";
import { engineFlags, startViewerForTest } from "../harness/viewer.mjs";
import { click, dragByBar as dragBy, errorBar, waitForBar } from "../harness/viewer-bar.mjs";

const PROD = "app.quarvel.example";
const DEV = "dev.quarvel.example";

let server;
before(async () => {
  server = await startHttpsServer();
});
after(async () => {
  await server?.stop();
});

const url = (host, path) => `https://${host}${path}`;

/** The first request for a page on `host` whose path starts with `prefix`. */
const reached = (host, prefix) =>
  waitFor(() => server.pageRequests(host).find((r) => r.path.startsWith(prefix)), { what: `a request for ${prefix}` });

/** Moves the window by dragging its error bar; resolves the window where it went. */
const dragByBar = (viewer, win) => dragBy(viewer, win, { dx: -60, dy: 40 });

const count = (text, part) => text.split(part).length - 1;

test("one broken escape changes only itself: every other escape reaches the server as it came, on the first and later starts", async (t) => {
  // [link, the request the server must see (null: only a fragment to check), the page's fragment]
  const laterCases = [
    // Broken in the path, valid ones on both sides of it and in the query.
    [url(PROD, "/kelpo/e1/p%zz%20q%2F?v=%3D%26%2B%25"), "/kelpo/e1/p%25zz%20q%2F?v=%3D%26%2B%25"],
    // Broken in the fragment: the query that reaches the server keeps its escapes.
    [url(PROD, "/kelpo/e2/f?t=%C3%A9%E2%82%AC%2B#frag%zz%20%2B"), "/kelpo/e2/f?t=%C3%A9%E2%82%AC%2B", "#frag%25zz%20%2B"],
    // "%" at the very end, a "%" with one digit, "%%" and raw non-ASCII beside valid escapes.
    [url(PROD, "/kelpo/e3/a?t=%2B%26%"), "/kelpo/e3/a?t=%2B%26%25"],
    [url(PROD, "/kelpo/e4/b?t=%2B%4&u=%3D"), "/kelpo/e4/b?t=%2B%254&u=%3D"],
    [url(PROD, "/kelpo/e5/c?t=%%2B&u=%20"), "/kelpo/e5/c?t=%25%2B&u=%20"],
    [url(PROD, "/kelpo/e6/d?t=é%2B%zz&u=%C3%A9"), "/kelpo/e6/d?t=%C3%A9%2B%25zz&u=%C3%A9"],
  ];

  const first = url(PROD, "/kelpo/r1/s1?token=a%2Bb%26c%20d&next=%zz");
  const viewer = await startViewerForTest(t, { server, args: [first] });
  assert.equal((await reached(PROD, "/kelpo/r1/s1")).path, "/kelpo/r1/s1?token=a%2Bb%26c%20d&next=%25zz");
  await viewer.waitForWindows(1);

  for (const [link, request, fragment] of laterCases) {
    const later = await viewer.laterStart([link]);
    assert.equal(later.code, 0, `the later start with ${link}`);
    const prefix = request.slice(0, request.indexOf("/", "/kelpo/".length) + 1);
    assert.equal((await reached(PROD, prefix)).path, request, `what reached the server for ${link}`);
    if (fragment) {
      const hash = await viewer.evaluateRaw((u) => u.startsWith(url(PROD, prefix)), "location.hash");
      assert.equal(hash, fragment, `the page's fragment for ${link}`);
    }
  }
});

test("a first start on an address the engine never loads (%00 in its path): the error bar, Try again, Close, and the window moves", async (t) => {
  const viewer = await startViewerForTest(t, { server, args: [url(PROD, "/kelpo/n1/s%00x")] });
  const [main] = await viewer.waitForWindows(1);
  await waitFor(async () => (await viewer.logText()).includes("did not start loading it"), {
    what: "the load that never started",
  });
  await waitForBar(viewer, main);
  await viewer.screenCapture("viewer-never-loaded.png");
  assert.equal(server.pageRequests(PROD).filter((r) => r.path.startsWith("/kelpo/n1/")).length, 0);

  // Dragged by the bar, the window follows.
  const moved = await dragByBar(viewer, main);

  // Try again asks the engine once more; the bar stays while nothing loads.
  const bar = await waitForBar(viewer, moved);
  const before = count(await viewer.logText(), "did not start loading it");
  await click(viewer.display, Math.round((bar.buttons[0].from + bar.buttons[0].to) / 2), bar.y);
  await waitFor(async () => count(await viewer.logText(), "did not start loading it") > before, {
    what: "a second try that did not start",
  });
  await waitForBar(viewer, moved);

  // Close: the last window ends the viewer.
  await click(viewer.display, Math.round((bar.buttons[1].from + bar.buttons[1].to) / 2), bar.y);
  assert.deepEqual(await viewer.waitForExit(15_000), { code: 0, signal: null });
});

test("a later start on a link the engine never loads puts the bar over the main window, which keeps its page, moves and closes", async (t) => {
  const home = url(PROD, "/kelpo/n2/main");
  const viewer = await startViewerForTest(t, { server, args: [home] });
  const [main] = await viewer.waitForWindows(1);
  await waitFor(() => viewer.evaluateRaw(home, 'document.readyState === "complete"'), { what: "the main page" });
  assert.equal(await errorBar(viewer.display, main), null);

  // No session of its own ("%" is in no label): the main window is sent there, and nothing loads.
  assert.equal((await viewer.laterStart([url(PROD, "/kelpo/n2/s%00y?token=a%2Bb")])).code, 0);
  await waitForBar(viewer, main);
  assert.equal(server.pageRequests(PROD).filter((r) => r.path.startsWith("/kelpo/n2/s")).length, 0);
  assert.equal(await viewer.evaluateRaw(home, "document.readyState"), "complete");

  const moved = await dragByBar(viewer, main);
  const bar = await waitForBar(viewer, moved);
  // The page it still shows hears that its window closes.
  await click(viewer.display, Math.round((bar.buttons[1].from + bar.buttons[1].to) / 2), bar.y);
  await server.waitForReport((r) => r.kind === "close" && r.href === home);
  assert.deepEqual(await viewer.waitForExit(15_000), { code: 0, signal: null });
});

test("a load that never ends shows the error bar in time, and Try again loads the page once the server answers", async (t) => {
  // The development host's connections reach the server, but while `hold` is set its answers
  // end with the handshake: the request is sent and nothing comes back, as from a server that hangs.
  let hold = true;
  const held = new Set();
  const relay = createServer((socket) => {
    const upstream = connect(server.port, "127.0.0.1");
    let flights = 0;
    // A held connection stays open when the server ends its side.
    const end = () => held.has(socket) || socket.destroy();
    socket.on("error", () => upstream.destroy());
    upstream.on("error", end);
    socket.on("close", () => upstream.destroy());
    upstream.on("close", end);
    socket.on("data", (chunk) => {
      flights += 1;
      upstream.write(chunk);
    });
    upstream.on("data", (chunk) => {
      // The client's second flight finishes its handshake and carries its request.
      if (hold && flights >= 2) held.add(socket);
      else socket.write(chunk);
    });
  });
  await new Promise((resolve) => relay.listen(0, "127.0.0.1", resolve));
  t.after(() => {
    for (const socket of held) socket.destroy();
    relay.close();
  });

  const page = url(DEV, "/kelpo/h1/s1?token=hold%2B1");
  const viewer = await startViewerForTest(t, {
    server,
    args: [page],
    env: { QTWEBENGINE_CHROMIUM_FLAGS: engineFlags(server.port, [`MAP ${DEV}:443 127.0.0.1:${relay.address().port}`]) },
  });
  const [win] = await viewer.waitForWindows(1);
  await waitFor(() => held.size > 0, { what: "a held connection" });
  // The bound is 20 s; a loaded machine gets a margin.
  await waitFor(async () => (await viewer.logText()).includes("did not load within 20 s"), {
    what: "the load that never ended",
    timeout: 60_000,
  });
  const bar = await waitForBar(viewer, win);

  hold = false;
  for (const socket of held) socket.destroy();
  // Nothing loads by itself: Try again does it.
  await new Promise((resolve) => setTimeout(resolve, 2_000));
  const asked = server.pageRequests(DEV).length;
  assert.ok(await errorBar(viewer.display, win), "the page loaded before Try again");
  await click(viewer.display, Math.round((bar.buttons[0].from + bar.buttons[0].to) / 2), bar.y);
  await waitFor(() => server.pageRequests(DEV).length > asked, { what: "the request of Try again" });
  assert.equal(server.pageRequests(DEV).at(-1).path, "/kelpo/h1/s1?token=hold%2B1");
  await viewer.page(page);
  await waitFor(async () => (await errorBar(viewer.display, win)) === null, { what: "the bar gone" });
});
