// Starts the real viewer under X with private per-user folders, its engine sent to the local
// HTTPS server for every host, and a fake xdg-open on PATH that journals what the viewer hands
// to the browser. Its windows are read from the X server; their pages are driven over CDP.
import { chromium } from "playwright-core";
import { execFile } from "node:child_process";
import { chmod, mkdir, writeFile } from "node:fs/promises";
import { join, resolve } from "node:path";
import { promisify } from "node:util";
import { makeFolders } from "./desktop.mjs";
import { outputTail, startWithDebugging } from "./devtools.mjs";
import { ensureDisplay } from "./display.mjs";
import { repoRoot, shotsDir } from "./paths.mjs";
import { isRunning, runToEnd, terminate, waitForExit } from "./processes.mjs";
import { openRawPage } from "./rawpage.mjs";
import { readText, waitFor } from "./wait.mjs";
import { MARGIN, pointTo, windowNow } from "./viewer-bar.mjs";
import { captureScreen, sendWmDelete } from "./x11.mjs";

const run = promisify(execFile);

export const VIEWER_ID = "app.quarvel.kelpo-viewer";
export const VIEWER_TITLE = "quarvel kelpo";
export const viewerBin = process.env.QUARVEL_VIEWER_BIN
  ? resolve(repoRoot, process.env.QUARVEL_VIEWER_BIN)
  : resolve(repoRoot, "build/bin/quarvel-kelpo-viewer");

/**
 * Test-only engine flags: every host resolves to this machine, and HTTPS (port 443) reaches the
 * local server on `port` (see https-server.mjs), whose certificate is self-made. Pages keep
 * their own addresses. Without a port, every host resolves to 127.0.0.1 as it is. `before`:
 * rules that come first (the first rule that matches a host wins).
 */
export const engineFlags = (port, before = []) => {
  const rules = [...before, ...(port ? [`MAP *:443 127.0.0.1:${port}`] : []), "MAP * 127.0.0.1"];
  return `--disable-gpu --host-resolver-rules="${rules.join(", ")}" --ignore-certificate-errors`;
};

/**
 * Folders for the viewer: the desktop's set plus the viewer's log, viewer.json and a fake browser,
 * and the local HTTPS server (`server`, from startHttpsServer) that every start on them reaches.
 */
export async function makeViewerFolders({ server } = {}) {
  const folders = await makeFolders("quarvel-viewer-e2e-");
  folders.server = server ?? null;
  folders.viewerLog = join(folders.data, VIEWER_ID, "logs", "quarvel-kelpo-viewer.log");
  folders.viewerJson = join(folders.config, VIEWER_ID, "viewer.json");
  folders.bin = join(folders.base, "bin");
  folders.browserJournal = join(folders.base, "xdg-open.journal");
  await mkdir(folders.bin, { recursive: true });
  // One line per call, written at once: the argument count, then each argument in base64.
  const fake = `#!/bin/sh
line="$#"
for a in "$@"; do line="$line $(printf '%s' "$a" | base64 -w0)"; done
printf '%s\\n' "$line" >> "${folders.browserJournal}"
`;
  await writeFile(join(folders.bin, "xdg-open"), fake);
  await chmod(join(folders.bin, "xdg-open"), 0o755);
  return folders;
}

/** The calls the fake browser received: [[arg, ...], ...]. */
export async function browserCalls(folders) {
  const text = await readText(folders.browserJournal);
  return text
    .split("\n")
    .filter(Boolean)
    .map((line) => line.split(" ").slice(1).map((b64) => Buffer.from(b64, "base64").toString("utf8")));
}

/** The viewer's environment on `folders`, its engine sent to their server; `extra` adds or (undefined) removes. */
export function viewerEnv(folders, display, extra = {}) {
  const env = {
    ...process.env,
    DISPLAY: display,
    QT_QPA_PLATFORM: "xcb",
    QTWEBENGINE_DISABLE_SANDBOX: "1",
    QTWEBENGINE_CHROMIUM_FLAGS: engineFlags(folders.server?.port),
    QT_QUICK_BACKEND: "software",
    QUARVEL_DATA_ROOT: folders.root,
    XDG_CONFIG_HOME: folders.config,
    XDG_DATA_HOME: folders.data,
    XDG_RUNTIME_DIR: folders.runtime,
    XDG_CACHE_HOME: folders.cache,
    HOME: folders.home,
    PATH: `${folders.bin}:${process.env.PATH}`,
  };
  delete env.QTWEBENGINE_REMOTE_DEBUGGING;
  for (const [key, value] of Object.entries(extra)) {
    if (value === undefined) delete env[key];
    else env[key] = value;
  }
  return env;
}

let starts = 0;

/**
 * Mapped top-level windows of the process `pid` titled `title` (the viewer's by default):
 * [{ id, x, y, width, height }].
 */
export async function viewerWindows(display, pid, title = VIEWER_TITLE) {
  const env = { ...process.env, DISPLAY: display };
  let ids;
  try {
    ids = (await run("xdotool", ["search", "--pid", String(pid), "--name", `^${title}$`], { env })).stdout
      .split(/\s+/)
      .filter(Boolean);
  } catch (error) {
    if (error.code === 1) return [];
    throw error;
  }
  const list = [];
  for (const id of ids) {
    let info;
    try {
      info = (await run("xwininfo", ["-id", id], { env })).stdout;
    } catch {
      continue;
    }
    const num = (re) => Number(re.exec(info)?.[1] ?? Number.NaN);
    const mapped = /Map State: IsViewable/.test(info);
    if (!mapped) continue;
    list.push({
      id: Number(id),
      x: num(/Absolute upper-left X:\s+(-?\d+)/),
      y: num(/Absolute upper-left Y:\s+(-?\d+)/),
      width: num(/Width: (\d+)/),
      height: num(/Height: (\d+)/),
    });
  }
  return list;
}

/** Whether the X window asks for no decorations (Motif hints, decorations field 0). */
export async function isFrameless(display, id) {
  const { stdout } = await run("xprop", ["-id", String(id), "_MOTIF_WM_HINTS"], { env: { ...process.env, DISPLAY: display } });
  const fields = stdout.split("=")[1]?.split(",").map((f) => Number(f.trim())) ?? [];
  return fields.length >= 3 && (fields[0] & 2) !== 0 && fields[2] === 0;
}

/**
 * Starts the viewer with `args` on `folders` (default: new ones), its engine sent to `server`
 * (the local HTTPS server; default the folders'). The debugging port is picked as the desktop's
 * is (`pickPort` replaces the pick), made again when taken. Resolves once its engine's debugging
 * server listens, with a handle: `page(accept)` (the playwright Page whose URL satisfies accept),
 * `windows()`, `laterStart(args)`, `logText()`, `wmClose(id)`, `screenCapture(name)`,
 * `waitForExit`, `stop`.
 */
export async function startViewer({ args = [], folders, server, env, timeout = 90_000, pickPort } = {}) {
  folders ??= await makeViewerFolders({ server });
  if (server) folders.server = server;
  const display = await ensureDisplay();
  const { child, port, outputFile } = await startWithDebugging({
    program: viewerBin,
    args,
    cwd: folders.base,
    env: (port) => viewerEnv(folders, display, { QTWEBENGINE_REMOTE_DEBUGGING: String(port), ...env }),
    outputFile: () => join(folders.base, `viewer-${++starts}.out`),
    timeout,
    name: "the viewer",
    pickPort,
  });
  const output = () => outputTail(outputFile);

  const viewer = {
    process: child,
    pid: child.pid,
    folders,
    display,
    port,
    output,
    browser: null,
    logText: () => readText(folders.viewerLog),
    windows: () => viewerWindows(display, child.pid),
    waitForWindows: (count, options = {}) =>
      waitFor(
        async () => {
          const list = await viewerWindows(display, child.pid);
          return list.length === count ? list : null;
        },
        { what: `${count} viewer window(s)`, ...options },
      ),
    wmClose: (id) => sendWmDelete(display, id),
    screenCapture: (name) => captureScreen(display, resolve(shotsDir, name)),
    isRunning: () => isRunning(child),
    waitForExit: (ms) => waitForExit(child, ms),

    /** The page targets the engine reports: [{ url, title }]. */
    async targets() {
      const response = await fetch(`http://127.0.0.1:${port}/json/list`);
      return (await response.json()).filter((t) => t.type === "page");
    },

    /** The connected page whose URL satisfies `accept` (a string is an exact URL). */
    async page(accept, options = {}) {
      const test = typeof accept === "string" ? (url) => url === accept : accept;
      viewer.browser ??= await chromium.connectOverCDP(`http://127.0.0.1:${port}`, { noDefaults: true, timeout });
      const page = await waitFor(
        () => viewer.browser.contexts().flatMap((c) => c.pages()).find((p) => !p.isClosed() && test(p.url())),
        { what: `a viewer page ${accept}`, ...options },
      );
      await page.waitForFunction(() => document.readyState === "complete", null, { timeout: 30_000 });
      return page;
    },

    /**
     * Evaluates `expression` in the page whose URL satisfies `accept`, over a connection of its
     * own: a page that opens windows is driven without a client that attaches to (and holds)
     * every window the engine starts for it, or while the page's navigation is under way. `focus`
     * emulates a focused document first.
     */
    async evaluateRaw(accept, expression, { focus = false } = {}) {
      const test = typeof accept === "string" ? (u) => u === accept : accept;
      const raw = await waitFor(() => openRawPage(port, test), { what: `a viewer page ${accept}` });
      try {
        // The engine reads the clipboard only for a focused document.
        if (focus) await raw.send("Emulation.setFocusEmulationEnabled", { enabled: true });
        return await raw.evaluateExpression(expression);
      } finally {
        raw.close();
      }
    },

    /** Starts the program once more with the same folders; resolves { code, signal, output, elapsedMs }. */
    laterStart: (laterArgs, options) => laterStart(folders, laterArgs, options),

    async stop() {
      const browser = viewer.browser;
      viewer.browser = null;
      if (browser) await browser.close().catch(() => undefined);
      await terminate(child);
    },
  };

  return viewer;
}

/** A later start of the viewer with the same folders (no debugging port: it hands over and ends). */
export async function laterStart(folders, args = [], { timeout = 30_000, env } = {}) {
  const display = await ensureDisplay();
  return runToEnd({
    program: viewerBin,
    args,
    cwd: folders.base,
    env: viewerEnv(folders, display, env),
    outputFile: join(folders.base, `later-${++starts}.out`),
    timeout,
    name: "the later start",
  });
}

/** Starts the viewer for one test; ended (and its folders removed) when the test ends. */
export async function startViewerForTest(t, options = {}) {
  const folders = options.folders ?? (await makeViewerFolders({ server: options.server }));
  const viewer = await startViewer({ ...options, folders });
  t.after(async () => {
    await viewer.stop();
    await folders.remove();
  });
  return viewer;
}

/**
 * Clicks the element `selector` of the viewer's page `pageUrl` with the mouse, as a person does
 * (the engine sees input, so what the click asks for is the user's request).
 */
export async function clickInPage(viewer, pageUrl, selector) {
  const raw = await waitFor(() => openRawPage(viewer.port, pageUrl), { what: `the page ${pageUrl}` });
  try {
    const at = await raw.evaluateExpression(
      `(() => { const r = document.querySelector(${JSON.stringify(selector)}).getBoundingClientRect(); return { x: r.x + r.width / 2, y: r.y + r.height / 2 }; })()`,
    );
    for (const type of ["mousePressed", "mouseReleased"])
      await raw.send("Input.dispatchMouseEvent", { type, x: at.x, y: at.y, button: "left", clickCount: 1 });
  } finally {
    raw.close();
  }
}

/**
 * Types `text` into the element `selector` of the page `pageUrl` shown in the viewer window `win`
 * (with no bar above the page), as a person does: the X pointer clicks the element, the keys come
 * from the X keyboard.
 */
export async function typeInPage(viewer, win, pageUrl, selector, text) {
  const raw = await waitFor(() => openRawPage(viewer.port, pageUrl), { what: `the page ${pageUrl}` });
  let at;
  try {
    at = await raw.evaluateExpression(
      `(() => { const r = document.querySelector(${JSON.stringify(selector)}).getBoundingClientRect(); return { x: r.x + r.width / 2, y: r.y + r.height / 2 }; })()`,
    );
  } finally {
    raw.close();
  }
  const now = (await windowNow(viewer, win.id)) ?? win;
  const env = { ...process.env, DISPLAY: viewer.display };
  await run("xdotool", ["windowfocus", "--sync", String(win.id)], { env });
  const [x, y] = [now.x + MARGIN + Math.round(at.x), now.y + MARGIN + Math.round(at.y)];
  await pointTo(viewer.display, x, y);
  await run("xdotool", ["click", "1"], { env });
  await run("xdotool", ["type", "--delay", "40", text], { env });
}

/** The viewer windows of `ids` from the top of the X stacking order down. */
export async function stackingOrder(viewer, ids) {
  const { stdout } = await run("xwininfo", ["-root", "-children"], { env: { ...process.env, DISPLAY: viewer.display } });
  // xwininfo lists the root's children from the top down.
  const order = [...stdout.matchAll(/^\s+(0x[0-9a-f]+) /gm)].map((m) => Number(m[1]));
  return order.filter((id) => ids.includes(id));
}

/** The viewer's one window not among `known` (ids), once it is there. */
export const newWindow = (viewer, known) =>
  waitFor(async () => (await viewer.windows()).find((w) => !known.includes(w.id)), { what: "a new window" });

/**
 * Waits until the page `pageUrl` has loaded its own document: the engine names a window's address
 * while the first document is still the empty one it starts with.
 */
export const pageLoaded = (viewer, pageUrl, options = {}) =>
  waitFor(() => viewer.evaluateRaw(pageUrl, `location.href === ${JSON.stringify(pageUrl)} && document.readyState === "complete"`), {
    what: `the page ${pageUrl}`,
    ...options,
  });
