// The agent's helper cannot flood the host or leave processes behind: a helper printing
// hundreds of thousands of short lines is read only as fast as the page takes them while
// commands keep answering, and a cancelled helper's own child ends with it.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { join } from "node:path";
import { alive, initAgentRoot, sim, startSession, waitFor } from "../harness/index.mjs";

const TEST_TIMEOUT = 300_000;
const EVENT = "quarvel://agent-cli";
const FLOOD_LINES = 200_000;
const setHelper = (root, ...words) => sim("helper", root, ...words);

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
