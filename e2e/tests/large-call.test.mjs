// A page call that carries tens of megabytes: the host takes it in without holding up the
// tray or the page's other calls, answers every call, and the tray's exit keeps its time. A
// reload while one is on its way: nothing of the old document reaches the new one. Pieces sent
// past the bridge script: held only within bounds.
import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { readFile } from "node:fs/promises";
import { join } from "node:path";
import { clickItem, initAgentRoot, openMenu, readText, startSession, waitFor } from "../harness/index.mjs";
import { openChannelProbe, sendLike } from "../harness/channel.mjs";

const TEST_TIMEOUT = 300_000;
// The exit's 3 s after the tray's deliberate 2 s pause before it.
const EXIT_MS = 3_000 + 2_000;
// The worst round trip of a small call made while a large one is taken in: the host that
// decoded on its main thread held every call for tens of seconds; a loaded two-core machine
// answers within a fraction of this.
const SMALL_CALL_MS = 3_000;

const rssMb = async (pid) => Number(/^VmRSS:\s+(\d+)/m.exec(await readText(`/proc/${pid}/status`))[1]) / 1024;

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
    let worst = 0;
    while (written === null) {
      const sent = performance.now();
      if (typeof (await ipc.invoke("hostname")) === "string") answered += 1;
      worst = Math.max(worst, performance.now() - sent);
    }
    await write;
    return { bytes: JSON.stringify(args).length, written, answered, worst };
  });
  assert.ok(outcome.bytes > 20_000_000, `the call carried ${outcome.bytes} bytes`);
  assert.equal(outcome.written.ok, true, outcome.written.error);
  assert.ok(outcome.answered >= 1, "hostname was answered while the write ran");
  assert.ok(outcome.worst < SMALL_CALL_MS, `hostname waited ${Math.round(outcome.worst)} ms while the write was taken in`);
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

/** Runs in the page: calls until the page's next call id is `target`, then makes that call. */
async function callAs({ target, cmd, args }) {
  const ipc = window.__QUARVEL_IPC__;
  const probe = window.__channelProbe;
  while (probe.lastId < target - 1) await ipc.invoke("hostname");
  if (probe.lastId !== target - 1) return { id: probe.lastId + 1, skipped: true };
  const call = ipc.invoke(cmd, args);
  const id = probe.lastId;
  try {
    return { id, ok: true, value: await call };
  } catch (error) {
    return { id, ok: false, error: String(error).slice(0, 300) };
  }
}

test("a reload while a 40 MB write is on its way: the new page's calls of the same ids get their own answers", { timeout: TEST_TIMEOUT }, async (t) => {
  const { folders, start } = await startSession(t, (f) => initAgentRoot(f.root));
  const app = await start();
  const config = JSON.parse(await readFile(join(folders.root, "config", "config.json"), "utf8"));
  // The new document looks at its channel from its first moment.
  await openChannelProbe(app.page);

  // A move within the document keeps it: its calls are still answered.
  const moved = await app.page.evaluate(async () => {
    history.pushState({}, "", "#moved");
    location.hash = "moved-again";
    await new Promise((resolve) => setTimeout(resolve, 300));
    const late = new Promise((resolve) => setTimeout(() => resolve("no answer in 5 s"), 5_000));
    return Promise.race([window.__QUARVEL_IPC__.invoke("hostname").then((h) => typeof h), late]);
  });
  assert.equal(moved, "string");

  // The old document: past 400 calls, a 40 MB write; once it has left, the page reloads, and as
  // it goes a large call's first piece leaves too.
  const first = await app.page.evaluate(async () => {
    const ipc = window.__QUARVEL_IPC__;
    const probe = window.__channelProbe;
    for (let i = 0; i < 400; i++) await ipc.invoke("hostname");
    const processes = Array.from({ length: 400_000 }, (_, i) => ({ name: `process ${i}`, path: `C:/Program Files/Sample/p${i}.exe`, on: i % 2 === 0 }));
    void ipc.invoke("write_quarvel_json", { path: "tmp/big.json", json: { processes } }).catch(() => undefined);
    const write = probe.lastId;
    // Its pieces leave one a task; the call is on its way once its invoke has gone.
    await new Promise((resolve) => {
      (function wait() {
        if (probe.invoked.has(write)) resolve();
        else setTimeout(wait, 5);
      })();
    });
    window.addEventListener("pagehide", () => {
      void ipc.invoke("read_quarvel_json", { path: "config/config.json", pad: "p".repeat(1_200_000) }).catch(() => undefined);
      sessionStorage.setItem("e2e-piece-id", String(probe.lastId));
    });
    return { write, bytes: JSON.stringify({ processes }).length };
  });
  assert.ok(first.bytes > 30_000_000, `the write carried ${first.bytes} bytes`);
  const loaded = app.page.waitForEvent("load");
  await app.page.evaluate(() => location.reload());
  await loaded;
  await app.page.waitForFunction(() => window.__QUARVEL_IPC__ && window.__channelProbe);

  // The new document's call with the write's id: answered with the file it read.
  const sameAsWrite = await app.page.evaluate(callAs, { target: first.write, cmd: "read_quarvel_json", args: { path: "config/config.json" } });
  assert.equal(sameAsWrite.id, first.write, "the new document's call took the write's id");
  assert.deepEqual(sameAsWrite, { id: first.write, ok: true, value: config });

  // The piece the old document sent as it went joins nothing of the new one.
  const pieceId = Number(await app.page.evaluate(() => sessionStorage.getItem("e2e-piece-id")));
  assert.ok(pieceId > first.write, `the old document's last call ${pieceId}`);
  const samePiece = await app.page.evaluate(callAs, { target: pieceId, cmd: "read_quarvel_json", args: { path: "config/config.json" } });
  assert.deepEqual(samePiece, { id: pieceId, ok: true, value: config });

  // The write's report, once the write is done, never reached the new document.
  await waitFor(async () => {
    const text = await readFile(join(folders.root, "tmp", "big.json"), "utf8").catch(() => "");
    return text.endsWith("}") && text.length > 30_000_000;
  }, { timeout: 120_000, what: "the old document's write" });
  // The write's answer leaves the host's main thread once its file is in place; calls made
  // after that are answered after it.
  const received = await app.page.evaluate(async () => {
    for (let i = 0; i < 3; i++) await window.__QUARVEL_IPC__.invoke("hostname");
    return window.__channelProbe.received;
  });
  assert.deepEqual(received.filter((m) => /bytes\\?":\s*\d{8}/.test(m)), [], "the old write's report reached the new document");
});

test("argument pieces a page sends past the bridge script: long ids refused, many ids held within bounds", { timeout: TEST_TIMEOUT }, async (t) => {
  const { start } = await startSession(t, (f) => initAgentRoot(f.root));
  const app = await start();
  await openChannelProbe(app.page);
  // One large call shows the page's messages as the script sends them.
  await app.page.evaluate(() => window.__QUARVEL_IPC__.invoke("log_event", { level: "debug", message: "t".repeat(600_000) }));
  const templates = await app.page.evaluate(() => Object.keys(window.__channelProbe.templates));
  assert.ok(templates.includes("piece"), `messages seen: ${templates.join(", ")}`);
  const before = await rssMb(app.pid);

  // 400 pieces with no text under ids of a million characters each.
  await app.page.evaluate(sendLike, { method: "piece", count: 400, id: '"x".repeat(1_048_576) + i', text: '""' });
  // 5,000 short ids of one small piece each.
  await app.page.evaluate(sendLike, { method: "piece", count: 5_000, id: '"" + (1e9 + i)', text: '"y".repeat(64)' });
  assert.equal(await app.page.evaluate(() => window.__QUARVEL_IPC__.invoke("hostname").then((h) => typeof h)), "string");
  const grown = (await rssMb(app.pid)) - before;
  assert.ok(grown < 200, `the host grew by ${Math.round(grown)} MB`);

  // The page's own large call finds the calls' room taken and is refused, not misread; the
  // next document has all of it again.
  const largeCall = () => window.__QUARVEL_IPC__.invoke("log_event", { level: "debug", message: "w".repeat(3_000_000) }).then(() => "ok", (e) => String(e));
  assert.match(await app.page.evaluate(largeCall), /refused: the page has too many large calls under way/);
  const loaded = app.page.waitForEvent("load");
  await app.page.evaluate(() => location.reload());
  await loaded;
  await app.page.waitForFunction(() => window.__QUARVEL_IPC__);
  assert.equal(await app.page.evaluate(largeCall), "ok");
});
