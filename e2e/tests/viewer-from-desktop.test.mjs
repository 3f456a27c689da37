// The kelpo viewer started from the desktop: "kelpo" in the console's app menu and in the tray
// starts the real quarvel-kelpo-viewer beside the program with the kelpo page as its one
// argument and its standard streams on the null device; the page loads from the service (the
// local HTTPS server answers every host). A pick while the viewer runs hands the page to it:
// its one window comes forward, no second one opens. Every viewer process the desktop started,
// the handing-over one too, is collected when it ends: none stays a zombie. The desktop's exit
// leaves a running viewer alone.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { readdir, readFile, readlink, realpath } from "node:fs/promises";
import { dirname, join } from "node:path";
import { promisify } from "node:util";
import {
  desktopBin,
  initAgentRoot,
  readText,
  sendWmDelete,
  startAgent,
  startSession,
  waitFor,
  windowsOf,
} from "../harness/index.mjs";
import { startHttpsServer } from "../harness/https-server.mjs";
import { engineFlags, VIEWER_ID, viewerWindows } from "../harness/viewer.mjs";

const run = promisify(execFile);
const TEST_TIMEOUT = 240_000;
const PROD = "app.quarvel.example";
const KELPO_PAGE = `https://${PROD}/kelpo`;
/** The viewer the desktop finds: the one beside the program under test. */
const VIEWER_BESIDE = join(dirname(desktopBin), "quarvel-kelpo-viewer");

let server;
before(async () => {
  server = await startHttpsServer();
});
after(async () => {
  await server?.stop();
});

const xdotool = (display, args) => run("xdotool", args, { env: { ...process.env, DISPLAY: display } });

/** The desktop's viewer children, zombies included: [{ pid, state }] (the kernel keeps 15 bytes of the name). */
async function viewerChildren(desktopPid) {
  const children = [];
  for (const name of await readdir("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    let stat;
    try {
      stat = await readFile(`/proc/${name}/stat`, "utf8");
    } catch {
      continue; // gone meanwhile
    }
    const open = stat.indexOf("(");
    const close = stat.lastIndexOf(")");
    const comm = stat.slice(open + 1, close);
    const [state, ppid] = stat.slice(close + 2).split(" ");
    if (Number(ppid) === desktopPid && comm === "quarvel-kelpo-v") children.push({ pid: Number(name), state });
  }
  return children;
}

/** What the process was started with, from /proc: its program, arguments and standard streams. */
async function startedWith(pid) {
  const argv = (await readFile(`/proc/${pid}/cmdline`, "utf8")).split("\0").slice(0, -1);
  const streams = await Promise.all([0, 1, 2].map((fd) => readlink(`/proc/${pid}/fd/${fd}`)));
  return { exe: await readlink(`/proc/${pid}/exe`), args: argv.slice(1), streams };
}

/** Top-level window ids on the display, the top-most first. */
async function stacking(display) {
  const { stdout } = await run("xwininfo", ["-root", "-children"], { env: { ...process.env, DISPLAY: display } });
  return [...stdout.matchAll(/^\s+(0x[0-9a-f]+) /gm)].map((m) => Number.parseInt(m[1], 16));
}
const isAbove = async (display, upper, lower) => {
  const order = await stacking(display);
  return order.indexOf(upper) !== -1 && order.indexOf(upper) < order.indexOf(lower);
};

/** The tray journal's lines, parsed. */
async function trayJournal(path) {
  return (await readText(path))
    .split("\n")
    .filter(Boolean)
    .map((line) => JSON.parse(line));
}

/** Right-clicks the tray icon and clicks the menu's "kelpo" where the journal places it on screen. */
async function pickFromTray(app, journalPath) {
  const before = (await trayJournal(journalPath)).filter((l) => l.change === "menu_open").length;
  const icon = await waitFor(
    async () =>
      (await windowsOf(app.display, app.pid)).find((w) => w.mapped && w.width > 0 && w.width <= 64 && w.height <= 64),
    { what: "the tray icon in the tray host" },
  );
  await xdotool(app.display, ["mousemove", "--window", String(icon.id), "4", "4", "click", "3"]);
  const items = await waitFor(
    async () => {
      const opens = (await trayJournal(journalPath)).filter((l) => l.change === "menu_open");
      return opens.length > before ? opens.at(-1).items : null;
    },
    { what: "the tray menu to open" },
  );
  const item = items.find((i) => i.text === "kelpo");
  assert.equal(item?.enabled, true, `an enabled "kelpo" in ${JSON.stringify(items.map((i) => i.text))}`);
  await xdotool(app.display, [
    "mousemove",
    String(item.x + Math.floor(item.width / 2)),
    String(item.y + Math.floor(item.height / 2)),
    "click",
    "1",
  ]);
}

/** Opens the console's app menu and picks "kelpo"; resolves once the menu has closed again. */
async function pickFromAppMenu(app) {
  await app.page.getByTestId("app-menu-trigger").click();
  await app.page.getByTestId("menu-kelpo").click();
  await waitFor(async () => (await app.page.getByRole("menu").count()) === 0, { what: "the app menu to close" });
}

/** The loads of the kelpo page the service has seen. */
const kelpoLoads = () => server.reports.filter((r) => r.kind === "load" && r.href === KELPO_PAGE).length;

test("kelpo in the app menu and the tray starts the real viewer, brings its one window forward, and the desktop collects it", { timeout: TEST_TIMEOUT }, async (t) => {
  const { folders, start } = await startSession(t, (f) => initAgentRoot(f.root));
  await startAgent(t, folders.root);
  const journalPath = join(folders.base, "tray-journal.jsonl");
  // The viewer inherits the desktop's environment: its engine reaches the local server too.
  const app = await start({ env: { QUARVEL_TRAY_JOURNAL: journalPath, QTWEBENGINE_CHROMIUM_FLAGS: engineFlags(server.port) } });
  await app.waitForMapped(true);
  await app.page.getByTestId("process-list").waitFor();
  const viewerLog = join(folders.data, VIEWER_ID, "logs", "quarvel-kelpo-viewer.log");
  const expectedExe = await realpath(VIEWER_BESIDE);
  const display = app.display;
  let viewer;

  /** Waits for the one viewer the desktop has started, checks how, and waits for its one window. */
  async function startedViewer(loads) {
    const [child] = await waitFor(
      async () => {
        const children = await viewerChildren(app.pid);
        return children.length === 1 && children[0].state !== "Z" ? children : null;
      },
      { what: "the desktop's viewer process" },
    );
    assert.deepEqual(await startedWith(child.pid), {
      exe: expectedExe,
      args: [KELPO_PAGE],
      streams: ["/dev/null", "/dev/null", "/dev/null"],
    });
    await waitFor(() => kelpoLoads() === loads, { what: `load ${loads} of the kelpo page` });
    const [win] = await waitFor(
      async () => {
        const windows = await viewerWindows(display, child.pid);
        return windows.length === 1 ? windows : null;
      },
      { what: "the viewer's window" },
    );
    return { pid: child.pid, win };
  }

  /** How often the running viewer was handed the kelpo page, by its log. */
  const handOvers = async () => (await readText(viewerLog)).split(`navigating main to ${KELPO_PAGE}\n`).length - 1;

  /**
   * Puts the console over the viewer's window, lets `pick` hand the page to the running viewer,
   * and waits until the page has loaded once more and the viewer's window is on top again; the
   * handing-over process has been collected and no second window opened.
   */
  async function pickWhileRunning(pick) {
    const consoleWin = await app.window();
    await xdotool(display, ["windowraise", String(consoleWin.id)]);
    await waitFor(() => isAbove(display, consoleWin.id, viewer.win.id), { what: "the console over the viewer" });
    const loads = kelpoLoads();
    const handed = await handOvers();
    await pick();
    await waitFor(() => kelpoLoads() === loads + 1, { what: "the kelpo page to load again" });
    await waitFor(() => isAbove(display, viewer.win.id, consoleWin.id), { what: "the viewer's window to come forward" });
    await waitFor(async () => (await viewerChildren(app.pid)).map((c) => c.pid).join() === String(viewer.pid), {
      what: "the handing-over viewer to be collected",
    });
    assert.deepEqual((await viewerWindows(display, viewer.pid)).map((w) => w.id), [viewer.win.id]);
    assert.equal(await handOvers(), handed + 1);
  }

  /** Closes the viewer's window as a user does; the viewer ends and the desktop collects it. */
  async function closeViewer() {
    await sendWmDelete(display, viewer.win.id);
    await waitFor(async () => (await viewerChildren(app.pid)).length === 0, { what: "the ended viewer to be collected" });
  }

  await t.test("the app menu's kelpo starts the viewer beside the program on the kelpo page, streams on the null device", async () => {
    assert.equal(await app.invoke("kelpo_viewer_installed"), true);
    await pickFromAppMenu(app);
    viewer = await startedViewer(1);
    assert.equal(server.pageRequests(PROD).filter((r) => r.path === "/kelpo").length, 1);
  });

  await t.test("with the viewer running, the tray's kelpo brings its window forward: no second window", async () => {
    await pickWhileRunning(() => pickFromTray(app, journalPath));
  });

  await t.test("the viewer closed, the desktop collects it; the tray's kelpo starts a new one", async () => {
    await closeViewer();
    const loads = kelpoLoads();
    await pickFromTray(app, journalPath);
    viewer = await startedViewer(loads + 1);
  });

  await t.test("with the viewer running, the app menu's kelpo brings its window forward: no second window", async () => {
    await pickWhileRunning(() => pickFromAppMenu(app));
    assert.doesNotMatch(await app.logText(), /could not open quarvel kelpo|unhandled tray menu id/);
  });

  // The viewer stays in the desktop's process group: the session's clean-up ends it.
  await t.test("a running viewer does not hold up the desktop's exit, and keeps its window", async () => {
    app.signal("SIGTERM");
    assert.deepEqual(await app.waitForExit(30_000), { code: 0, signal: null });
    const state = (await readFile(`/proc/${viewer.pid}/stat`, "utf8")).split(") ")[1][0];
    assert.notEqual(state, "Z", "the viewer runs on");
    assert.deepEqual((await viewerWindows(display, viewer.pid)).map((w) => w.id), [viewer.win.id]);
  });
});
