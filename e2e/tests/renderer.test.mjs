// The console's render process ended from outside: the program logs it and loads the page
// again, so the console comes back on its own; while it waits to, the window offers its bar,
// and a person who asks for the console meanwhile gets it at once.
import { test } from "node:test";
import assert from "node:assert/strict";
import { processesBelow, renderProcesses } from "../harness/processes.mjs";
import { openRawPage } from "../harness/rawpage.mjs";
import { initAgentRoot, secondStart, startSession, waitFor } from "../harness/index.mjs";
import { viewerWindows } from "../harness/viewer.mjs";
import { dragByBar, waitForBar } from "../harness/viewer-bar.mjs";

const TEST_TIMEOUT = 180_000;

/** The processes below `pid`, one line each: pid, parent and command line. */
async function tree(pid) {
  return [...(await processesBelow(pid))].map(([p, info]) => `${p} ${info.ppid} ${info.cmdline.slice(0, 160)}`);
}

/** Evaluates `fn` in the console page over a bare DevTools connection; null when it cannot. */
async function inConsole(port, fn) {
  let page;
  try {
    page = await openRawPage(port);
    return await page.evaluate(fn);
  } catch {
    return null;
  } finally {
    page?.close();
  }
}

/** Whether the console page shows its process list. */
const showsProcessList = async (port) =>
  (await inConsole(port, () => document.querySelector('[data-testid="process-list"]') !== null)) === true;

/** Ends every render process of the program. */
async function killRenderers(app) {
  const renderers = await renderProcesses(app.pid);
  assert.ok(renderers.length > 0, `the program has a render process among ${JSON.stringify(await tree(app.pid))}`);
  for (const pid of renderers) {
    try {
      process.kill(pid, "SIGKILL");
    } catch {
      // ended meanwhile
    }
  }
}

/** The program started on an agent's data root, its console shown with its process list. */
async function startShown(t) {
  const { folders, start } = await startSession(t, (f) => initAgentRoot(f.root));
  const app = await start();
  await app.waitForMapped(true);
  await app.page.getByTestId("process-list").waitFor();
  // Playwright's own session would outlive the renderer badly: a bare one is opened per look.
  await app.browser.close();
  app.browser = null;
  app.page = null;
  return { folders, app };
}

/** How many lines of the program's log tell of an ended render process. */
const renderLines = async (app) => (await app.logText()).split("\n").filter((l) => l.includes("render process")).length;

test("a renderer killed from outside is logged and the console comes back", { timeout: TEST_TIMEOUT }, async (t) => {
  const { app } = await startShown(t);
  for (const round of [1, 2]) {
    await killRenderers(app);
    const killedAt = Date.now();

    await waitFor(async () => (await renderLines(app)) >= round, {
      what: "the log line of the ended render process",
      timeout: 10_000,
    });
    await waitFor(() => showsProcessList(app.port), {
      what: "the process list again",
      timeout: Math.max(1, 10_000 - (Date.now() - killedAt)),
    });
    assert.ok(Date.now() - killedAt < 10_000, `the console came back after ${Date.now() - killedAt} ms`);
  }
  const lines = (await app.logText()).split("\n").filter((l) => l.includes("render process"));
  assert.match(lines[0], /WARN|warn/);
  assert.match(lines[0], /was killed|crashed|ended/);
  assert.match(lines[1], /2 times in a row; loading its page again in 1 s/);
  assert.ok(app.isRunning());
});

test("while the console waits to load its page again it offers its bar and moves by it; a second start meanwhile brings the console back at once, and the wait's end does not load it again", { timeout: TEST_TIMEOUT }, async (t) => {
  const { folders, app } = await startShown(t);
  // The console's window, read where it stands at each look, as the bar helpers read a viewer's.
  const desktop = { display: app.display, windows: () => viewerWindows(app.display, app.pid, "quarvel") };
  const [win] = await waitFor(async () => {
    const list = await desktop.windows();
    return list.length > 0 ? list : null;
  }, { what: "the console window" });
  const logTail = async () => `the program's log:\n${(await app.logText()).slice(-2000)}`;

  // Ended right after each load: loaded again at once, then in 1 s, 2 s and 4 s.
  for (let ended = 1; ended <= 4; ended += 1) {
    await killRenderers(app);
    await waitFor(async () => (await renderLines(app)) >= ended, { what: `the log line of end ${ended}` });
    await waitFor(() => showsProcessList(app.port), { what: `the console after end ${ended}`, timeout: 30_000 });
  }

  // The fifth end: loaded again in 8 s, the bar meanwhile, and the window moves by it.
  await killRenderers(app);
  await waitFor(async () => (await renderLines(app)) >= 5, { what: "the log line of end 5" });
  assert.match(await app.logText(), /5 times in a row; loading its page again in 8 s/);
  await waitForBar(desktop, win, { timeout: 6_000 }).catch(async (error) => {
    await app.screenCapture("console-renderer-wait.png");
    throw new Error(`no bar on the console while it waited to load its page again: ${error.message}; ${await logTail()}`);
  });
  await app.screenCapture("console-renderer-wait.png");
  const moved = await dragByBar(desktop, win);
  assert.ok(moved.x !== win.x || moved.y !== win.y);
  await waitFor(() => showsProcessList(app.port), { what: "the console after the 8 s wait", timeout: 30_000 });

  // The sixth end: a wait of 16 s, during which a second start asks for the console.
  await killRenderers(app);
  const killedAt = Date.now();
  await waitFor(async () => (await renderLines(app)) >= 6, { what: "the log line of end 6" });
  assert.match(await app.logText(), /6 times in a row; loading its page again in 16 s/);
  const second = await secondStart(folders);
  assert.equal(second.code, 0, second.output);
  await waitFor(() => showsProcessList(app.port), { what: "the console after the second start", timeout: 14_000 });
  const backAfter = Date.now() - killedAt;
  assert.ok(backAfter < 16_000, `the console came back ${backAfter} ms after its render process ended, not before the wait's end`);
  // A mark in the page's memory outlives the end of the wait.
  assert.equal(await inConsole(app.port, () => ((window.__mark = "kept"), true)), true);
  await new Promise((resolve) => setTimeout(resolve, Math.max(0, killedAt + 16_000 - Date.now()) + 4_000));
  assert.equal(await inConsole(app.port, () => window.__mark ?? "gone"), "kept", "the console was loaded again when the wait ended");
  assert.ok(await showsProcessList(app.port));
  assert.ok(app.isRunning());
});
