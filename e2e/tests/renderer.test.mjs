// The console's render process ended from outside: the program logs it and loads the page
// again, so the console comes back on its own.
import { test } from "node:test";
import assert from "node:assert/strict";
import { processesBelow, renderProcesses } from "../harness/processes.mjs";
import { openRawPage } from "../harness/rawpage.mjs";
import { initAgentRoot, startSession, waitFor } from "../harness/index.mjs";

const TEST_TIMEOUT = 180_000;

/** The processes below `pid`, one line each: pid, parent and command line. */
async function tree(pid) {
  return [...(await processesBelow(pid))].map(([p, info]) => `${p} ${info.ppid} ${info.cmdline.slice(0, 160)}`);
}

/** Whether the console page shows its process list, over a bare DevTools connection. */
async function showsProcessList(port) {
  let page;
  try {
    page = await openRawPage(port);
    return await page.evaluate(() => document.querySelector('[data-testid="process-list"]') !== null);
  } catch {
    return false;
  } finally {
    page?.close();
  }
}

test("a renderer killed from outside is logged and the console comes back", { timeout: TEST_TIMEOUT }, async (t) => {
  const { folders, start } = await startSession(t, (f) => initAgentRoot(f.root));
  const app = await start();
  await app.waitForMapped(true);
  await app.page.getByTestId("process-list").waitFor();
  // Playwright's own session would outlive the renderer badly: a bare one is opened per look.
  await app.browser.close();
  app.browser = null;
  app.page = null;

  for (const round of [1, 2]) {
    const renderers = await renderProcesses(app.pid);
    assert.ok(renderers.length > 0, `the program has a render process among ${JSON.stringify(await tree(app.pid))}`);
    for (const pid of renderers) process.kill(pid, "SIGKILL");
    const killedAt = Date.now();

    await waitFor(async () => (await app.logText()).split("\n").filter((l) => l.includes("render process")).length >= round, {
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
  void folders;
});
