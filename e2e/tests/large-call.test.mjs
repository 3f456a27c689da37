// A page call that carries tens of megabytes: the host takes it in without holding up the
// tray or the page's other calls, answers every call, and the tray's exit keeps its time.
import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { readFile } from "node:fs/promises";
import { join } from "node:path";
import { clickItem, initAgentRoot, openMenu, startSession } from "../harness/index.mjs";

const TEST_TIMEOUT = 300_000;
// The exit's 3 s after the tray's deliberate 2 s pause before it.
const EXIT_MS = 3_000 + 2_000;

test("a 20 MB write from the page: other calls answered meanwhile, then the tray's exit in time", { timeout: TEST_TIMEOUT }, async (t) => {
  const { folders, start } = await startSession(t, (f) => initAgentRoot(f.root));
  const journalPath = join(folders.base, "tray-journal.jsonl");
  const managerFile = join(folders.root, "tmp", "agent-sim.service-manager.json");
  const app = await start({
    args: ["--tray"],
    env: { QUARVEL_TRAY_JOURNAL: journalPath, QUARVEL_SERVICE_MANAGER: `sim:${managerFile}` },
  });

  // The page starts the write, and calls hostname one after the other until it is answered.
  const outcome = await app.page.evaluate(async () => {
    const ipc = window.__QUARVEL_IPC__;
    const processes = Array.from({ length: 200_000 }, (_, i) => ({
      name: `process ${i}`,
      path: `C:/Program Files/Sample/p${i}.exe`,
      args: ["--x", i],
      on: i % 2 === 0,
    }));
    const args = { path: "tmp/large.json", json: { processes } };
    let written = null;
    const write = ipc.invoke("write_quarvel_json", args).then(
      (report) => (written = { ok: true, report }),
      (error) => (written = { ok: false, error: String(error) }),
    );
    let answered = 0;
    while (written === null) {
      if (typeof (await ipc.invoke("hostname")) === "string") answered += 1;
    }
    await write;
    return { bytes: JSON.stringify(args).length, written, answered };
  });
  assert.ok(outcome.bytes > 20_000_000, `the call carried ${outcome.bytes} bytes`);
  assert.equal(outcome.written.ok, true, outcome.written.error);
  assert.ok(outcome.answered >= 1, "hostname was answered while the write ran");
  const file = JSON.parse(await readFile(join(folders.root, "tmp", "large.json"), "utf8"));
  assert.equal(file.processes.length, 200_000);
  assert.deepEqual(file.processes[199_999], { name: "process 199999", path: "C:/Program Files/Sample/p199999.exe", args: ["--x", 199_999], on: false });

  // Several large calls at once, a deep one and one with a lone surrogate: each is answered,
  // and the tray's exit right after them still keeps its time.
  const calls = app.page.evaluate(() => {
    const ipc = window.__QUARVEL_IPC__;
    const big = "x".repeat(10 * 1024 * 1024);
    const settle = (p) => p.then(() => "ok", (e) => String(e).slice(0, 200));
    return Promise.all([
      ...Array.from({ length: 6 }, (_, i) => settle(ipc.invoke("log_event", { level: "debug", message: big + i }))),
      settle(ipc.invoke("write_quarvel_json", `{"path": "tmp/deep.json", "json": ${"[".repeat(200_000)}${"]".repeat(200_000)}}`, { rawArgs: true })),
      settle(ipc.invoke("read_quarvel_json", { path: `tmp/${big}\uD800` })),
      settle(ipc.invoke("hostname")),
    ]);
  });
  const answers = await calls;
  assert.deepEqual(answers.slice(0, 6), Array(6).fill("ok"));
  assert.match(answers[6], /expected an object/);
  assert.match(answers[7], /lone surrogate/);
  assert.equal(answers[8], "ok");
  assert.equal(existsSync(join(folders.root, "tmp", "deep.json")), false);

  // A last large call is on its way when the exit is clicked.
  void app.page.evaluate(() => window.__QUARVEL_IPC__.invoke("log_event", { level: "debug", message: "y".repeat(20 * 1024 * 1024) })).catch(() => undefined);
  const items = await openMenu(app, journalPath);
  const clicked = Date.now();
  await clickItem(app, items, "exit");
  const ended = await app.waitForExit(15_000);
  const took = Date.now() - clicked;
  assert.deepEqual(ended, { code: 0, signal: null });
  assert.ok(took < EXIT_MS, `exit took ${took} ms`);
  assert.equal(existsSync(folders.pid("tray.pid")), false, "tmp/tray.pid left behind");
});
