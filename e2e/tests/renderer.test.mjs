// The console's render process ended from outside: the program logs it and loads the page
// again, so the console comes back on its own.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { readFile, readdir } from "node:fs/promises";
import { openRawPage } from "../harness/rawpage.mjs";
import { initAgentRoot, startSession, waitFor } from "../harness/index.mjs";

const TEST_TIMEOUT = 180_000;

/** Pids of the processes below `pid` whose command line holds `needle`. */
async function descendants(pid, needle) {
  const parents = new Map();
  for (const entry of await readdir("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = await readFile(`/proc/${entry}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      const cmdline = (await readFile(`/proc/${entry}/cmdline`, "utf8")).replaceAll("\0", " ");
      parents.set(Number(entry), { ppid, cmdline });
    } catch {
      // gone meanwhile
    }
  }
  const below = (p) => {
    for (let at = parents.get(p); at; at = parents.get(at.ppid)) if (at.ppid === pid) return true;
    return false;
  };
  return [...parents].filter(([p, info]) => below(p) && info.cmdline.includes(needle)).map(([p]) => p);
}

function parentOf(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    return Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
  } catch {
    return 0;
  }
}

async function tree(pid) {
  const out = [];
  for (const p of await descendants(pid, "")) {
    const stat = await readFile(`/proc/${p}/stat`, "utf8").catch(() => "");
    out.push(`${p} ${stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]} ${(await readFile(`/proc/${p}/cmdline`, "utf8").catch(() => "")).replaceAll("\0", " ").slice(0, 160)}`);
  }
  return out;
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
    // Renderers are forked by a zygote and keep its command line.
    const zygotes = await descendants(app.pid, "--type=zygote");
    const renderers = (await descendants(app.pid, "QtWebEngineProcess")).filter((p) => zygotes.includes(parentOf(p)));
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
