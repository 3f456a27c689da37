// Links that viewer pages, and the console page, send to the default browser by their own
// scripts: bounded for the whole program and over time, the page answered all along, a person's
// click always through, and one warning for a burst that names no query.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { chmod, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { initAgentRoot, programIn, readText, sleep, startSession, waitFor } from "../harness/index.mjs";
import { detachToRawPage, openRawPage } from "../harness/rawpage.mjs";
import { startHttpsServer } from "../harness/https-server.mjs";
import { browserCalls, clickInPage as click, pageLoaded, startViewerForTest } from "../harness/viewer.mjs";

const PROD = "app.quarvel.example";
// What pages may open by themselves in any minute, windows and links together.
const PAGE_OPENS = 8;
// The page must answer within this (ms), on two busy cores, whatever its burst.
const ANSWER_MS = 1_000;
const GATE_CLOSED = "pages may open no more windows by themselves for now; the engine refuses their requests";

let server;
before(async () => {
  server = await startHttpsServer();
});
after(async () => {
  await server?.stop();
});

const url = (host, path) => `https://${host}${path}`;
const linesWith = (log, text) => log.split("\n").filter((line) => line.includes(text)).length;

/** The links the fake browser was handed that start with `prefix`. */
const handed = async (viewer, prefix) => (await browserCalls(viewer.folders)).filter(([link]) => link.startsWith(prefix));

/**
 * Round trips to the pages (each a connection of its own, kept open) every 100 ms for `ms`, and
 * until `done` is true; resolves { worst, trips: [ms...] }. A trip not answered is timed as it waits.
 */
async function answers(viewer, pageUrls, ms, done = async () => true) {
  const raws = await Promise.all(pageUrls.map((u) => waitFor(() => openRawPage(viewer.port, u), { what: `the page ${u}` })));
  const trips = [];
  try {
    const started = Date.now();
    while (Date.now() - started < ms || !(await done())) {
      for (const raw of raws) {
        const sent = Date.now();
        assert.equal(await raw.evaluateExpression("6 * 7"), 42);
        trips.push(Date.now() - sent);
      }
      if (Date.now() - started > 120_000) break;
      await sleep(100);
    }
  } finally {
    for (const raw of raws) raw.close();
  }
  return { worst: Math.max(...trips), trips };
}

/** A link into the page `pageUrl` that opens `href` in a new window. */
const addLink = (viewer, pageUrl, id, href) =>
  viewer.evaluateRaw(
    pageUrl,
    `(() => { const a = document.createElement("a"); a.id = ${JSON.stringify(id)}; a.href = ${JSON.stringify(href)}; a.target = "_blank"; a.textContent = "${id}"; a.style = "display:block;padding:8px"; document.getElementById("content").append(a); return true; })()`,
  );

test("300 window.open calls to another site without a click: eight reach the browser, the page answers within a second, a click still goes through, one warning without the query", async (t) => {
  const mainUrl = url(PROD, "/kelpo/lf/main");
  const viewer = await startViewerForTest(t, { server, args: [mainUrl] });
  await viewer.waitForWindows(1);
  await pageLoaded(viewer, mainUrl);
  await addLink(viewer, mainUrl, "person", "https://example.org/clicked/first?person=token-1");

  // All 300 in one task of the page, after this call has returned; each call waits for the engine's answer.
  await viewer.evaluateRaw(
    mainUrl,
    `setTimeout(() => { const started = performance.now(); for (let i = 0; i < 300; i++) window.open("https://example.org/flood/" + i + "?secret=flood-token-" + i); window.__took = performance.now() - started; window.__done = true; }, 0); true`,
  );
  const during = await answers(viewer, [mainUrl], 5_000, () => viewer.evaluateRaw(mainUrl, "window.__done === true"));
  const took = Math.round(await viewer.evaluateRaw(mainUrl, "window.__took"));
  assert.ok(during.worst < ANSWER_MS, `round trips during the burst (ms): ${during.trips.join(", ")}; its calls took ${took} ms`);

  // The person's click goes through while the pages' room is used up.
  await click(viewer, mainUrl, "#person");
  await waitFor(async () => (await handed(viewer, "https://example.org/clicked/")).length === 1, { what: "the clicked link in the browser" });

  // Nothing more comes later: the launchers have all been started by now.
  await sleep(3_000);
  const flood = await handed(viewer, "https://example.org/flood/");
  assert.ok(flood.length >= 1 && flood.length <= PAGE_OPENS, `links of the burst in the browser: ${flood.length}`);
  // What reaches the browser goes whole, query and all.
  for (const [link] of flood) assert.match(link, /^https:\/\/example\.org\/flood\/\d+\?secret=flood-token-\d+$/);

  const log = await viewer.logText();
  assert.equal(linesWith(log, GATE_CLOSED), 1, "one warning for the burst");
  assert.ok(linesWith(log, "https://example.org/flood/") <= 1, "at most one dropped link named");
  assert.equal(linesWith(log, "flood-token"), 0, "no query in the log");
  assert.equal(linesWith(log, "token-1"), 0);
  assert.equal(server.pageRequests("example.org").length, 0);
  assert.ok((await answers(viewer, [mainUrl], 0)).worst < ANSWER_MS);
});

test("two windows share the bound: one page paced every 250 ms for 20 s, another bursting, and a person's clicks between", async (t) => {
  const mainUrl = url(PROD, "/kelpo/lp/main");
  const sideUrl = url(PROD, "/kelpo/lp/side");
  const viewer = await startViewerForTest(t, { server, args: [mainUrl] });
  await viewer.waitForWindows(1);
  await pageLoaded(viewer, mainUrl);
  // The second window comes from a link opened on the machine: no page used its room.
  assert.equal((await viewer.laterStart([sideUrl])).code, 0);
  await viewer.waitForWindows(2);
  await pageLoaded(viewer, sideUrl);
  for (let i = 0; i < 4; i++) await addLink(viewer, sideUrl, `p${i}`, `https://example.org/clicked/${i}?person=token-${i}`);

  await viewer.evaluateRaw(
    mainUrl,
    `window.__paced = 0; window.__timer = setInterval(() => { window.open("https://example.org/paced/" + window.__paced + "?secret=paced-token"); if (++window.__paced === 80) clearInterval(window.__timer); }, 250); true`,
  );
  // Halfway through the pacing, the other window's page sends 300 at once.
  const burst = (async () => {
    await sleep(8_000);
    await viewer.evaluateRaw(
      sideUrl,
      `setTimeout(() => { for (let i = 0; i < 300; i++) window.open("https://example.org/burst/" + i + "?secret=burst-token"); window.__done = true; }, 0); true`,
    );
  })();
  // A person clicks links in the bursting window, in the rhythm of a person.
  const clicks = (async () => {
    for (let i = 0; i < 4; i++) {
      await sleep(3_000);
      await click(viewer, sideUrl, `#p${i}`);
    }
  })();
  const during = await answers(viewer, [mainUrl, sideUrl], 21_000, async () => (await viewer.evaluateRaw(mainUrl, "window.__paced")) >= 80);
  await Promise.all([burst, clicks]);
  assert.ok(during.worst < ANSWER_MS, `round trips to both pages (ms): ${during.trips.join(", ")}`);
  assert.equal(await viewer.evaluateRaw(sideUrl, "window.__done"), true);

  await waitFor(async () => (await handed(viewer, "https://example.org/clicked/")).length === 4, { what: "the four clicked links" });
  await sleep(2_000);
  const paced = await handed(viewer, "https://example.org/paced/");
  const bursted = await handed(viewer, "https://example.org/burst/");
  assert.ok(paced.length + bursted.length <= PAGE_OPENS, `paced ${paced.length}, burst ${bursted.length}`);
  assert.ok(paced.length >= 1);

  const log = await viewer.logText();
  assert.equal(linesWith(log, GATE_CLOSED), 1, "one warning for the minute");
  assert.equal(linesWith(log, "-token"), 0, "no query in the log");
});

test("the console page's script opening 300 links without a click: eight reach the browser, the console answers, a click still goes through", { timeout: 180_000 }, async (t) => {
  const { folders, start } = await startSession(t, (f) => initAgentRoot(f.root));
  const journal = join(folders.base, "opened.tsv");
  const opener = join(folders.base, "opener");
  await writeFile(opener, `#!/bin/sh\nprintf '%s\\t%s\\n' "$1" "$2" >> '${journal}'\nexit 0\n`);
  await chmod(opener, 0o755);
  const opened = async (prefix) =>
    (await readText(journal))
      .split("\n")
      .filter(Boolean)
      .map((line) => line.split("\t")[1])
      .filter((link) => link.startsWith(prefix));
  const program = await programIn(join(folders.base, "bin"));
  const app = await start({ program, env: { QUARVEL_OPENER: opener } });
  await app.waitForMapped(true);
  await app.page.getByTestId("process-list").waitFor();

  // No client that attaches to every window the engine starts for the page stays on it.
  const raw = await detachToRawPage(app);
  t.after(() => raw.close());
  await raw.evaluateExpression(
    `setTimeout(() => { for (let i = 0; i < 300; i++) window.open("https://docs.example/flood/" + i + "?secret=console-token", "_blank"); window.__done = true; }, 0); true`,
  );
  const trips = [];
  const started = Date.now();
  while (Date.now() - started < 5_000 || !(await raw.evaluateExpression("window.__done === true"))) {
    const sent = Date.now();
    assert.equal(await raw.evaluateExpression("6 * 7"), 42);
    trips.push(Date.now() - sent);
    if (Date.now() - started > 120_000) break;
    await sleep(100);
  }
  assert.ok(Math.max(...trips) < ANSWER_MS, `round trips to the console during the burst (ms): ${trips.join(", ")}`);

  // A person's click on a link that opens a new window still reaches the browser.
  await raw.evaluateExpression(
    `(() => { const a = document.createElement("a"); a.href = "https://docs.example/clicked?person=1"; a.target = "_blank"; a.textContent = "person"; a.style = "position:fixed;left:200px;top:200px;width:80px;height:40px;z-index:100000;background:#fff"; document.body.append(a); return true; })()`,
  );
  for (const type of ["mousePressed", "mouseReleased"])
    await raw.send("Input.dispatchMouseEvent", { type, x: 220, y: 215, button: "left", clickCount: 1 });
  await waitFor(async () => (await opened("https://docs.example/clicked")).length === 1, { what: "the clicked link in the browser" });
  await sleep(2_000);
  const flood = await opened("https://docs.example/flood/");
  assert.ok(flood.length >= 1 && flood.length <= PAGE_OPENS, `links of the burst in the browser: ${flood.length}`);
  const log = await app.logText();
  assert.equal(linesWith(log, GATE_CLOSED), 1);
  assert.equal(linesWith(log, "console-token"), 0);
});
