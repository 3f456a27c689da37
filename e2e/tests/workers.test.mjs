// Commands that wait never take the workers of the quick ones, and the program still ends on
// time while they wait.
import { test } from "node:test";
import assert from "node:assert/strict";
import { join, resolve } from "node:path";
import { startForTest, readText, repoRoot, windowsOf, waitFor, waitForExit, terminate } from "../harness/index.mjs";
import { spawnTracked } from "../harness/processes.mjs";

const TEST_TIMEOUT = 180_000;
const sampleBin = resolve(repoRoot, "build/bin/quarvel-x11-sample");

test("nine long terminations leave the quick commands answering, and SIGTERM still ends the program", { timeout: TEST_TIMEOUT }, async (t) => {
  const app = await startForTest(t, { args: ["--tray"] });
  // Windows that ignore the close request: each termination waits its whole grace.
  const samples = [];
  const closeRequests = join(app.folders.base, "close-requests.jsonl");
  for (let i = 0; i < 9; i += 1) {
    const sample = spawnTracked(sampleBin, ["--ignore-close", "--journal", closeRequests, "--title", `stubborn ${i}`], {
      env: { ...process.env, DISPLAY: app.display },
      stdio: "ignore",
    });
    t.after(() => terminate(sample, { sig: "SIGKILL" }));
    samples.push(sample);
  }
  for (const sample of samples)
    await waitFor(async () => (await windowsOf(app.display, sample.pid)).length > 0, { what: `the window of ${sample.pid}` });

  // Started from the page and left waiting: none of them answers before its grace ends.
  await app.page.evaluate((pids) => {
    window.__terminations = pids.map((pid) =>
      window.__QUARVEL_IPC__
        .invoke("terminate_pid", { pid, expectedExe: "quarvel-x11-sample", gracefulTimeoutMs: 4294967295 })
        .then((v) => ({ ok: true, v }), (e) => ({ ok: false, e: String(e) })),
    );
  }, samples.map((s) => s.pid));
  // Every window has been asked to close and ignored it: the nine terminations wait out their grace.
  await waitFor(async () => new Set((await readText(closeRequests)).split("\n").filter(Boolean).map((l) => JSON.parse(l).pid)).size === 9, {
    what: "the nine close requests",
  });

  for (const [cmd, args] of [
    ["hostname", {}],
    ["read_quarvel_json", { path: "config/config.json" }],
    ["agent_cli_cancel", { run: "no-such-run" }],
    ["plugin:fs|exists", { path: app.folders.root }],
  ]) {
    const began = Date.now();
    await app.invokeResult(cmd, args);
    const took = Date.now() - began;
    assert.ok(took < 1000, `${cmd} answered after ${took} ms while nine terminations wait`);
  }
  for (const sample of samples) assert.equal(sample.exitCode, null, "the grace is still running");

  // The exit's budget holds although the terminations still wait.
  const began = Date.now();
  app.signal("SIGTERM");
  const ended = await waitForExit(app.process, 15_000);
  assert.ok(ended, "the program ended on SIGTERM");
  assert.ok(Date.now() - began < 10_000, `the exit took ${Date.now() - began} ms`);
});
