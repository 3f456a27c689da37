// The agent's helper cannot flood the host or leave processes behind: a helper printing
// hundreds of thousands of short lines is read only as fast as the page takes them while
// commands keep answering, and a cancelled helper's own child ends with it.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readdir, readFile } from "node:fs/promises";
import { join } from "node:path";
import { alive, initAgentRoot, sim, startSession, waitFor } from "../harness/index.mjs";

const TEST_TIMEOUT = 300_000;
const EVENT = "quarvel://agent-cli";
const FLOOD_LINES = 200_000;
const setHelper = (root, ...words) => sim("helper", root, ...words);
// How long the slow page holds its first line before it takes the rest.
const HOLD_MS = 8000;

/** The pid of the helper running from `root`, or false while there is none. */
async function helperPid(root) {
  for (const name of await readdir("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const args = (await readFile(`/proc/${name}/cmdline`, "utf8")).split("\0");
      if (args.some((arg) => arg.startsWith(root) && arg.endsWith("configure_site.py"))) return Number(name);
    } catch {
      // gone meanwhile
    }
  }
  return false;
}

/** Listens for the helper's lines, counted by run in window.__runs; `holdMs` makes the first line take that long. */
const listen = (app, holdMs = 0) =>
  app.page.evaluate(
    ({ event, holdMs }) => {
      const ipc = window.__QUARVEL_IPC__;
      const runs = (window.__runs = {});
      const handler = ipc.transformCallback(({ payload }) => {
        const flood = (runs[payload.run] ??= { lines: 0, error: null, exit: undefined, heldUntil: null, order: true });
        if (payload.stream === "exit") flood.exit = payload.code;
        else if (payload.line.startsWith("flood ")) {
          if (flood.lines === 0 && holdMs > 0) {
            const until = Date.now() + holdMs;
            while (Date.now() < until);
            flood.heldUntil = Date.now();
          }
          if (payload.line !== `flood ${String(flood.lines).padStart(8, "0")}`) flood.order = false;
          flood.lines += 1;
        } else if (payload.line.includes('"error"')) flood.error = flood.lines;
      });
      return ipc.invoke("plugin:event|listen", { event, handler });
    },
    { event: EVENT, holdMs },
  );
const runState = (app, run) => app.page.evaluate((run) => window.__runs[run] ?? null, run);
const runEnded = async (app, run) => (await runState(app, run))?.exit !== undefined;

test("a helper can neither flood the host nor leave a child behind", { timeout: TEST_TIMEOUT }, async (t) => {
  const { folders, start } = await startSession(t, (f) => initAgentRoot(f.root, { scenario: "normal" }));
  const root = folders.root;
  const app = await start({ args: ["--tray"], env: { QUARVEL_AGENT_SIM_FLOOD_LINES: String(FLOOD_LINES) } });

  await t.test("short lines by the hundred thousand: all reach the page, then the failure; commands answer meanwhile", async () => {
    await setHelper(root, "fast", "flood", "error");
    await app.page.evaluate((event) => {
      const ipc = window.__QUARVEL_IPC__;
      window.__flood = { lines: 0, error: null, exit: undefined, last: "" };
      const handler = ipc.transformCallback(({ payload }) => {
        if (payload.stream === "exit") window.__flood.exit = payload.code;
        else if (payload.line.startsWith("flood ")) {
          window.__flood.lines += 1;
          window.__flood.last = payload.line;
        } else if (payload.line.includes('"error"')) window.__flood.error = window.__flood.lines;
      });
      return ipc.invoke("plugin:event|listen", { event, handler });
    }, EVENT);
    await app.invoke("agent_cli_start", { mode: "leave", payload: null, server: null });
    // While the flood runs, a command answers within a second each time.
    let calls = 0;
    while ((await app.page.evaluate(() => window.__flood.exit)) === undefined) {
      const answered = await app.page.evaluate(async () => {
        const sent = performance.now();
        await window.__QUARVEL_IPC__.invoke("hostname", {});
        return performance.now() - sent;
      });
      assert.ok(answered < 1000, `hostname answered after ${answered} ms`);
      calls += 1;
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    const flood = await app.page.evaluate(() => window.__flood);
    assert.ok(calls > 0);
    assert.equal(flood.lines, FLOOD_LINES);
    assert.equal(flood.last, `flood ${String(FLOOD_LINES - 1).padStart(8, "0")}`);
    assert.equal(flood.error, FLOOD_LINES, "the error comes after every flood line");
    assert.equal(flood.exit, 1);
  });

  await t.test("a page that takes its lines slowly holds the helper back; a reload mid-flood neither loses the flow nor hangs the helper", async () => {
    await setHelper(root, "fast", "flood", "error");
    // The page holds its first line for a while: the helper cannot run ahead
    // of it and print all its lines into the host meanwhile.
    await app.page.reload();
    await listen(app, HOLD_MS);
    const slow = await app.invoke("agent_cli_start", { mode: "leave", payload: null, server: null });
    const pid = await waitFor(() => helperPid(root), { what: "the helper running" });
    await waitFor(async () => !(await alive(pid)), { what: "the helper's end", timeout: 120_000, interval: 20 });
    const ended = Date.now();
    await waitFor(() => runEnded(app, slow), { what: "the exit", timeout: 120_000 });
    const held = await runState(app, slow);
    assert.ok(held.heldUntil !== null && ended > held.heldUntil, `the helper ended ${held.heldUntil - ended} ms before the page took its second line`);
    assert.equal(held.lines, FLOOD_LINES);
    assert.ok(held.order, "the lines arrive in order");
    assert.equal(held.error, FLOOD_LINES);
    assert.equal(held.exit, 1);

    // A reload while lines are on their way: the old document never reports
    // them, the helper still runs to its end and the next run flows.
    const cut = await app.invoke("agent_cli_start", { mode: "leave", payload: null, server: null });
    await waitFor(async () => (await runState(app, cut))?.lines > 1000, { what: "the first lines" });
    const running = await helperPid(root);
    await app.page.reload();
    if (running) await waitFor(async () => !(await alive(running)), { what: "the helper's end after the reload", timeout: 120_000 });
    await listen(app);
    const next = await app.invoke("agent_cli_start", { mode: "leave", payload: null, server: null });
    await waitFor(() => runEnded(app, next), { what: "the next run's exit", timeout: 120_000 });
    const after = await runState(app, next);
    assert.equal(after.lines, FLOOD_LINES);
    assert.ok(after.order, "the lines arrive in order");
    assert.equal(after.error, FLOOD_LINES);
    assert.equal(after.exit, 1);
  });

  await t.test("a cancelled helper's own child ends with it", async () => {
    await setHelper(root, "hang", "child");
    const marker = join(root, "tmp", "agent-sim.helper-child");
    const run = await app.invoke("agent_cli_start", { mode: "join", payload: null, server: null });
    const child = await waitFor(async () => {
      try {
        return Number((await readFile(marker, "utf8")).trim()) || false;
      } catch {
        return false;
      }
    }, { what: "the helper's child" });
    assert.ok(await alive(child));
    assert.equal(await app.invoke("agent_cli_cancel", { run }), true);
    await waitFor(async () => !(await alive(child)), { what: "the helper's child gone", timeout: 10_000 });
  });
});
