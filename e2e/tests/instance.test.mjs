// One instance per user session, end to end: a later start reaches a slow first instance
// exactly once, a client that stalls on the hand-over socket does not stall the console,
// the instance folder is used only when private, SIGHUP ends the program cleanly, and a
// start made while the program (or the viewer) ends waits for it and runs in its place.
import { test } from "node:test";
import assert from "node:assert/strict";
import { chmod, mkdir, readFile, stat } from "node:fs/promises";
import { createConnection } from "node:net";
import { join } from "node:path";
import {
  IDENTIFIER,
  clickItem,
  ensureDisplay,
  exists,
  makeFolders,
  managerFile,
  openMenu,
  readText,
  sim,
  sleep,
  startAgentSession,
  startNotificationServer,
  trayWindow,
  waitFor,
  startForTest,
  waitForFile,
  waitForNoFile,
  xdotool,
} from "../harness/index.mjs";
import { startHttpsServer } from "../harness/https-server.mjs";
import { engineFlags, makeViewerFolders, startViewer } from "../harness/viewer.mjs";

const TEST_TIMEOUT = 180_000;
const SECOND_INSTANCE = "quarvel://second-instance";

const socketPath = (folders) => join(folders.runtime, IDENTIFIER, "instance.sock");

/** Resolves with the value of `promise`, or rejects when it has not settled within `ms`. */
function within(promise, ms, what) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} did not come within ${ms} ms`)), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

/** A client of the hand-over socket; `closed` resolves when the program drops it. */
function connectClient(path) {
  const socket = createConnection(path);
  socket.on("error", () => undefined);
  const closed = new Promise((resolve) => socket.once("close", resolve));
  const connected = new Promise((resolve, reject) => {
    socket.once("connect", resolve);
    socket.once("error", reject);
  });
  return { socket, closed, connected };
}

test("a later start reaches a first instance held back past its start exactly once", { timeout: TEST_TIMEOUT }, async (t) => {
  const app = await startForTest(t);
  t.after(() => app.signal("SIGCONT"));
  await app.listen(SECOND_INSTANCE);

  // The first instance stops answering while a later start hands over, for longer than
  // any patience the later start may have (the scene of a slow, busy machine).
  app.signal("SIGSTOP");
  const later = app.secondStart({ args: ["--from-the-slow-start"] });
  await sleep(3_000);
  app.signal("SIGCONT");

  const first = await later;
  assert.equal(first.code, 0, first.output);
  assert.equal(first.signal, null);

  // A start after it marks the end of whatever the first one sent.
  const next = await app.secondStart({ args: ["--from-the-next-start"] });
  assert.equal(next.code, 0, next.output);
  await app.waitForEvent(SECOND_INSTANCE, (m) => m.payload.argv.includes("--from-the-next-start"));

  const marks = (await app.events(SECOND_INSTANCE)).map((m) => m.payload.argv.slice(1));
  assert.deepEqual(marks, [["--from-the-slow-start"], ["--from-the-next-start"]]);
});

test("a silent or trickling client of the hand-over socket does not stop the console", { timeout: TEST_TIMEOUT }, async (t) => {
  const app = await startForTest(t);
  await app.listen(SECOND_INSTANCE);
  const path = socketPath(app.folders);

  const silent = connectClient(path);
  const trickling = connectClient(path);
  await Promise.all([silent.connected, trickling.connected]);
  // One byte of a message that never ends, every 300 ms, until the program drops it.
  trickling.socket.write("{");
  const drip = setInterval(() => trickling.socket.write(" "), 300);
  t.after(() => {
    clearInterval(drip);
    silent.socket.destroy();
    trickling.socket.destroy();
  });

  // While both are connected the console answers commands and serves other starts.
  assert.equal(typeof (await within(app.invoke("hostname"), 20_000, "the hostname answer")), "string");
  const second = await app.secondStart({ args: ["--while-stalled"] });
  assert.equal(second.code, 0, second.output);
  await app.waitForEvent(SECOND_INSTANCE, (m) => m.payload.argv.includes("--while-stalled"));
  assert.ok(!trickling.socket.destroyed, "the trickling client is still connected");

  // Neither is kept for ever, and neither delivered anything.
  await within(Promise.all([silent.closed, trickling.closed]), 30_000, "the program dropping both clients");
  clearInterval(drip);
  const marks = (await app.events(SECOND_INSTANCE)).map((m) => m.payload.argv.slice(1));
  assert.deepEqual(marks, [["--while-stalled"]]);
});

test("an instance folder that is not private is refused for one of this user's own", { timeout: TEST_TIMEOUT }, async (t) => {
  // The runtime folder's entry is planted open to everyone; the next candidate lies in
  // the temporary folder, private to this test through TMPDIR.
  const folders = await makeFolders();
  const planted = join(folders.runtime, IDENTIFIER);
  await mkdir(planted);
  await chmod(planted, 0o777);
  const tmp = join(folders.base, "tmp");
  await mkdir(tmp);
  const env = { TMPDIR: tmp };

  const app = await startForTest(t, { folders, env });
  const fallback = join(tmp, `${IDENTIFIER}-${process.getuid()}`);
  assert.match(app.output(), new RegExp(`refusing the instance folder ${planted}: its mode is 0777, not 0700`));
  assert.equal((await stat(fallback)).mode & 0o7777, 0o700);
  assert.ok(await exists(join(fallback, "instance.sock")));
  assert.ok(!(await exists(join(planted, "instance.sock"))), "nothing is placed in the refused folder");

  await app.listen(SECOND_INSTANCE);
  const second = await app.secondStart({ args: ["--via-fallback"], env });
  assert.equal(second.code, 0, second.output);
  await app.waitForEvent(SECOND_INSTANCE, (m) => m.payload.argv.includes("--via-fallback"));
});

test("SIGHUP runs the exit steps: both pid files go and the program ends", { timeout: TEST_TIMEOUT }, async (t) => {
  const app = await startForTest(t);
  const gui = app.folders.pid("gui.pid");
  const tray = app.folders.pid("tray.pid");
  await waitForFile(gui);
  await waitForFile(tray);

  app.signal("SIGHUP");
  assert.deepEqual(await app.waitForExit(30_000), { code: 0, signal: null });
  assert.ok(!(await exists(gui)), "gui.pid is removed");
  assert.ok(!(await exists(tray)), "tray.pid is removed");
});

test("a page opened by window.open() that never navigates is freed", { timeout: TEST_TIMEOUT }, async (t) => {
  const app = await startForTest(t);
  const pageTargets = async () => {
    const response = await fetch(`http://127.0.0.1:${app.port}/json/list`);
    return (await response.json()).filter((target) => target.type === "page");
  };
  const before = (await pageTargets()).length;

  await app.page.evaluate(() => {
    window.open();
  });
  await waitFor(async () => (await pageTargets()).length === before + 1, { what: "the new window's page" });
  await waitFor(async () => (await pageTargets()).length === before, { what: "the unused page to be freed" });
  assert.ok(app.isRunning());
  assert.equal(typeof (await app.invoke("hostname")), "string");
});

/** The pid a pid file holds, or null when there is none. */
async function pidIn(path) {
  try {
    return Number((await readFile(path, "utf8")).trim());
  } catch (error) {
    if (error.code === "ENOENT") return null;
    throw error;
  }
}

test("a start during the tray's exit waits for the exit and runs in its place", { timeout: 400_000 }, async (t) => {
  // One road through three exits: each start made while the running program ends (0, 100 and
  // 1,000 ms into the exit's pause after the service stop) becomes the program the next exit ends.
  const { address: bus } = await startNotificationServer(t, await ensureDisplay());
  const session = await startAgentSession(t, { env: { DBUS_SESSION_BUS_ADDRESS: bus } });
  const { folders, root } = session;
  let journalCount = 0;
  const startOne = (options) => {
    const journalPath = join(folders.base, `tray-journal-${++journalCount}.jsonl`);
    return session.start({ ...options, env: { QUARVEL_TRAY_JOURNAL: journalPath } }).then((app) => Object.assign(app, { journalPath }));
  };
  const gui = folders.pid("gui.pid");
  const tray = folders.pid("tray.pid");
  const stopsIssued = async () => ((await readFile(folders.logFile, "utf8").catch(() => "")).match(/service stop issued \(/g) ?? []).length;

  let app = null;
  for (const offset of [0, 100, 1_000]) {
    await t.test(`a start ${offset} ms into the exit`, async (t) => {
      // Each exit ends the program the last start left running (a fresh one when none was left).
      if (!app?.isRunning()) app = await startOne();
      await sim("service", root, "state=running");
      await waitFor(async () => (await pidIn(gui)) === app.pid && (await pidIn(tray)) === app.pid, {
        what: "both pid files of the running program",
      });
      const stops = await stopsIssued();

      await clickItem(app, await openMenu(app, app.journalPath), "exit");
      // The exit's first step hides the window: the exit has begun.
      await waitForNoFile(gui, { interval: 5, what: "the exit hiding the window" });
      if (offset > 0) await sleep(offset);
      const starting = startOne().then(
        (app) => ({ app }),
        (error) => ({ error }),
      );
      if (offset >= 1_000) {
        // A click on the icon while the program ends shows nothing and writes no tmp/gui.pid
        // that the exit's clean-up would have to catch.
        const icon = await trayWindow(app);
        await xdotool(app.display, ["mousemove", "--window", String(icon.id), "4", "4", "click", "1"]);
        await sleep(300);
        assert.equal(await pidIn(gui), null, "tmp/gui.pid after a click on the icon of an ending program");
        assert.equal(await app.isMapped(), false, "the window of an ending program");
      }
      const { app: next, error } = await starting;
      if (error) {
        await app.waitForExit(30_000);
        assert.fail(`the start ${offset} ms into the exit left no program running:\n${error.message}`);
      }

      // The old program went as asked: the service stopped, exit code 0.
      assert.deepEqual(await app.waitForExit(30_000), { code: 0, signal: null });
      assert.equal(await stopsIssued(), stops + 1, "the exit issued the service stop");
      // The service stopped at the old program's request. The new start may have started it again
      // since (it starts a stopped service), so the manager's journal tells, not its state now.
      const calls = (await readFile(`${managerFile(root)}.journal`, "utf8")).split("\n").filter(Boolean).map((line) => JSON.parse(line));
      const stop = calls.findIndex((c) => c.pid === app.pid && c.call === "stop" && c.answer?.ok);
      assert.ok(stop >= 0, "the old program asked the service manager to stop the service");
      assert.ok(calls.slice(stop).some((c) => c.call === "transition" && c.to === "stopped"), "the service stopped after it");
      t.diagnostic(`pid ${app.pid} ended; pid ${next.pid} runs in its place`);

      // The new one runs with its window shown and its page answering, and the pid files are
      // its own: the old one's clean-up left them alone, also a while later.
      assert.ok(next.isRunning(), "the new start runs");
      await next.waitForMapped(true);
      assert.equal(await next.invoke("plugin:window|is_visible"), true);
      assert.equal(typeof (await next.invoke("hostname")), "string");
      await waitFor(async () => (await pidIn(gui)) === next.pid && (await pidIn(tray)) === next.pid, {
        what: "both pid files naming the new program",
      });
      await sleep(1_000);
      assert.equal(await pidIn(tray), next.pid, "tmp/tray.pid");
      assert.equal(await pidIn(gui), next.pid, "tmp/gui.pid");
      assert.ok(next.isRunning());
      app = next;
    });
  }
});

test("a start of the viewer while it ends waits for it and opens its window", { timeout: 300_000 }, async (t) => {
  const server = await startHttpsServer();
  t.after(() => server.stop());
  const url = (host, path) => `https://${host}${path}`;
  // Pages on the development host are unreachable: such a window closes at once.
  const env = { QTWEBENGINE_CHROMIUM_FLAGS: engineFlags(server.port, ["MAP dev.quarvel.example ~NOTFOUND"]) };
  const folders = await makeViewerFolders({ server });
  const started = [];
  t.after(async () => {
    for (const viewer of started) await viewer.stop();
    await folders.remove();
  });
  const start = async (args) => {
    const viewer = await startViewer({ folders, server, args, env });
    started.push(viewer);
    return viewer;
  };

  for (const offset of [0, 100]) {
    await t.test(`a later start ${offset} ms after the last window's close`, async () => {
      const failedLoads = async () => (await readText(folders.viewerLog)).split("a page could not be loaded").length - 1;
      const before = await failedLoads();
      const viewer = await start([url("dev.quarvel.example", `/kelpo/down/${offset}`)]);
      const [win] = await viewer.waitForWindows(1);
      await waitFor(async () => (await failedLoads()) > before, { what: "the failed load" });
      await viewer.wmClose(win.id);
      if (offset > 0) await sleep(offset);
      const page = url("app.quarvel.example", `/kelpo/next/${offset}`);
      let next;
      try {
        next = await start([page]);
      } catch (error) {
        assert.fail(`the later start ${offset} ms into the viewer's end left no viewer running:\n${error.message}`);
      }
      assert.deepEqual(await viewer.waitForExit(30_000), { code: 0, signal: null });
      assert.ok(next.isRunning(), "the later start runs");
      await next.page(page);
      await next.waitForWindows(1);
      await next.stop();
    });
  }
});
