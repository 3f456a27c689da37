// Starts the real desktop program under X with a private data root and per-user folders,
// and drives its console page over the Chrome DevTools protocol.
import { chromium } from "playwright-core";
import { chmod, copyFile, mkdir, mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { outputTail, startWithDebugging } from "./devtools.mjs";
import { ensureDisplay } from "./display.mjs";
import { desktopBin, shotsDir } from "./paths.mjs";
import { isRunning, runToEnd, terminate, waitForExit } from "./processes.mjs";
import { GiveUp, waitFor, readText } from "./wait.mjs";
import { captureScreen, mainWindow, sendWmDelete } from "./x11.mjs";

export const PAGE_URL = "app://localhost/index.html";
export const IDENTIFIER = "app.quarvel.desktop";

/** Chromium 102 lacks Element.checkVisibility, which playwright-core's injected script calls. */
const CHECK_VISIBILITY_POLYFILL = `(() => {
  if (typeof Element === "undefined" || Element.prototype.checkVisibility) return;
  Object.defineProperty(Element.prototype, "checkVisibility", {
    configurable: true,
    writable: true,
    value: function checkVisibility(options) {
      options = options || {};
      if (!this.isConnected) return false;
      const own = getComputedStyle(this);
      if (own.display === "contents") return false;
      for (let e = this; e; e = e.parentElement || (e.getRootNode && e.getRootNode().host) || null) {
        const style = getComputedStyle(e);
        if (style.display === "none") return false;
        if ((options.checkOpacity || options.opacityProperty) && style.opacity === "0") return false;
      }
      if ((options.checkVisibilityCSS || options.visibilityProperty) && own.visibility !== "visible") return false;
      return true;
    },
  });
})();`;

/** A failure text from the host, as the page's call received it. */
export class HostError extends Error {
  constructor(text) {
    super(text);
    this.name = "HostError";
    this.text = text;
  }
}

/**
 * A fresh temporary folder with the data root and the per-user folders:
 * { base, root, config, data, runtime, cache, home, logFile, pid(name) }.
 */
export async function makeFolders(prefix = "quarvel-e2e-") {
  const base = await mkdtemp(join(tmpdir(), prefix));
  const folders = {
    base,
    root: join(base, "root"),
    config: join(base, "config"),
    data: join(base, "data"),
    runtime: join(base, "runtime"),
    cache: join(base, "cache"),
    home: join(base, "home"),
  };
  for (const dir of Object.values(folders)) await mkdir(dir, { recursive: true });
  await chmod(folders.runtime, 0o700);
  folders.logFile = join(folders.data, IDENTIFIER, "logs", "quarvel-desktop.log");
  folders.pid = (name) => join(folders.root, "tmp", name);
  // Helpers that a test stops in its own later hooks may still be writing here: try again,
  // and never fail the hook over a leftover folder (that would skip the hooks that stop them).
  folders.remove = async () => {
    try {
      await rm(base, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
    } catch (error) {
      console.warn(`warning: could not remove ${base}: ${error.message}`);
    }
  };
  return folders;
}

/** The program copied into a folder of its own, so that what lies beside it is the test's. */
export async function programIn(folder) {
  await mkdir(folder, { recursive: true });
  const program = join(folder, "quarvel-desktop");
  await copyFile(desktopBin, program);
  await chmod(program, 0o755);
  return program;
}

/** The environment a start of the program gets: private folders, software rendering. */
function programEnv(folders, display, extra) {
  const env = {
    ...process.env,
    DISPLAY: display,
    QT_QPA_PLATFORM: "xcb",
    QTWEBENGINE_DISABLE_SANDBOX: "1",
    QTWEBENGINE_CHROMIUM_FLAGS: "--disable-gpu",
    QT_QUICK_BACKEND: "software",
    QUARVEL_DATA_ROOT: folders.root,
    XDG_CONFIG_HOME: folders.config,
    XDG_DATA_HOME: folders.data,
    XDG_RUNTIME_DIR: folders.runtime,
    XDG_CACHE_HOME: folders.cache,
    HOME: folders.home,
  };
  delete env.QTWEBENGINE_REMOTE_DEBUGGING;
  for (const [key, value] of Object.entries(extra ?? {})) {
    if (value === undefined) delete env[key];
    else env[key] = value;
  }
  return env;
}

let starts = 0;

/**
 * Starts the program (`program`, default the one under test) with `args` in `cwd` (default the
 * temp folder) and connects to its page.
 * The debugging port is picked free (`pickPort` replaces the pick); when another process takes
 * it before the web engine binds it, the start is ended and made again on another port.
 * Returns a handle; call stop() when done (tests register it with t.after).
 */
export async function startDesktop({ args = [], env, folders, cwd, timeout = 90_000, program = desktopBin, pickPort } = {}) {
  folders ??= await makeFolders();
  const display = await ensureDisplay();
  const { child, port, outputFile } = await startWithDebugging({
    program,
    args,
    cwd: cwd ?? folders.base,
    env: (port) => programEnv(folders, display, { QTWEBENGINE_REMOTE_DEBUGGING: String(port), ...env }),
    outputFile: () => join(folders.base, `desktop-${++starts}.out`),
    timeout,
    name: "the program",
    pickPort,
  });
  const output = () => outputTail(outputFile);

  const app = {
    process: child,
    pid: child.pid,
    folders,
    display,
    port,
    outputFile,
    output,
    browser: null,
    page: null,
  };

  const fail = async (message) => {
    await app.stop().catch(() => undefined);
    throw new Error(`${message}\n--- program output ---\n${output()}`);
  };

  Object.assign(app, pageHelpers(app), {
    /** The program's log file as text ("" before it exists). */
    logText: () => readText(folders.logFile),

    /** Saves a screenshot of the page under build/e2e-shots/. */
    async screenshot(name) {
      const path = resolve(shotsDir, name);
      await mkdir(shotsDir, { recursive: true });
      await app.page.screenshot({ path });
      return path;
    },

    /** Saves a capture of the whole X screen (the real window as drawn) under build/e2e-shots/. */
    screenCapture: (name) => captureScreen(display, resolve(shotsDir, name)),

    /** The console's X window ({ id, mapped, ... }) or null. */
    window: () => mainWindow(display, child.pid),

    async isMapped() {
      return (await mainWindow(display, child.pid))?.mapped ?? false;
    },

    /** Waits until the console window is mapped (true) or not mapped (false). */
    waitForMapped(mapped, options = {}) {
      return waitFor(async () => (await app.isMapped()) === mapped, {
        what: `the console window to be ${mapped ? "mapped" : "unmapped"}`,
        ...options,
      });
    },

    /** Closes the console window the way the user's close button does. */
    async wmClose() {
      const win = await mainWindow(display, child.pid);
      if (!win) throw new Error("the console window does not exist");
      await sendWmDelete(display, win.id);
    },

    isRunning: () => isRunning(child),
    waitForExit: (ms) => waitForExit(child, ms),
    signal: (sig) => child.kill(sig),

    /** Starts the program again with the same folders (a second instance). */
    secondStart: (options) => secondStart(folders, options),

    /** Disconnects, ends the program (SIGTERM, then SIGKILL) and whatever is left of its group. */
    async stop() {
      const browser = app.browser;
      app.browser = null;
      if (browser) await browser.close().catch(() => undefined);
      await terminate(child);
    },
  });

  // The page target appears once the web engine has loaded the console page.
  try {
    await waitFor(
      async () => {
        if (!isRunning(child)) throw new GiveUp(`the program ended (code ${child.exitCode}, signal ${child.signalCode})`);
        const response = await fetch(`http://127.0.0.1:${port}/json/list`);
        const targets = await response.json();
        return targets.some((t) => t.type === "page" && t.url === PAGE_URL);
      },
      { timeout, interval: 200, what: `the page target on port ${port}` },
    );
    app.browser = await chromium.connectOverCDP(`http://127.0.0.1:${port}`, { noDefaults: true, timeout });
    app.page = await waitFor(
      () => app.browser.contexts().flatMap((c) => c.pages()).find((p) => p.url() === PAGE_URL),
      { timeout, what: "the console page in the connected browser" },
    );
    await installPolyfill(app.page);
    await waitFor(
      () => app.page.evaluate(() => document.readyState === "complete" && typeof window.__QUARVEL_IPC__ === "object"),
      { timeout, what: "the page bridge" },
    );
  } catch (error) {
    await fail(`could not reach the console page: ${error.message}`);
  }

  return app;
}

async function installPolyfill(page) {
  const session = await page.context().newCDPSession(page);
  session.on("Runtime.executionContextCreated", ({ context }) => {
    session.send("Runtime.evaluate", { expression: CHECK_VISIBILITY_POLYFILL, contextId: context.id }).catch(() => undefined);
  });
  // Enabling reports every existing context as created, so these get it too.
  await session.send("Runtime.enable");
  await page.evaluate(CHECK_VISIBILITY_POLYFILL);
}

function pageHelpers(app) {
  const call = (cmd, args, body) =>
    app.page.evaluate(
      async ({ cmd, args, body }) => {
        try {
          const options = body ? { body: new Uint8Array(body) } : undefined;
          const value = await window.__QUARVEL_IPC__.invoke(cmd, args, options);
          return { ok: true, value };
        } catch (error) {
          return { ok: false, error: typeof error === "string" ? error : `non-text failure: ${String(error)}` };
        }
      },
      { cmd, args, body: body ? Array.from(body) : null },
    );

  return {
    /** Calls a host command from the page; resolves with its value, throws HostError with its text. */
    async invoke(cmd, args, { body } = {}) {
      const result = await call(cmd, args, body);
      if (!result.ok) throw new HostError(result.error);
      return result.value;
    },

    /** Like invoke, but returns { ok, value } or { ok: false, error }. */
    invokeResult: (cmd, args, { body } = {}) => call(cmd, args, body),

    /** Starts collecting the host event `event` in the page; returns the listener id. */
    listen: (event) =>
      app.page.evaluate(async (event) => {
        const ipc = window.__QUARVEL_IPC__;
        const store = (window.__e2eEvents ??= {});
        const list = (store[event] ??= []);
        const handler = ipc.transformCallback((message) => list.push(message));
        return ipc.invoke("plugin:event|listen", { event, handler });
      }, event),

    /** The messages { event, id, payload } collected for `event` so far. */
    events: (event) => app.page.evaluate((event) => window.__e2eEvents?.[event] ?? [], event),

    /** Waits for a collected message of `event` that satisfies `accept`, and returns it. */
    waitForEvent: (event, accept = () => true, options = {}) =>
      waitFor(async () => (await app.events(event)).find(accept), { what: `event ${event}`, ...options }),

    /**
     * Waits until no finite animation or transition runs in the page (a hover fading out,
     * a dialog opening), so that a picture shows the settled state.
     */
    waitForAnimations: (options = {}) =>
      waitFor(
        () =>
          app.page.evaluate(() =>
            document
              .getAnimations()
              .every((a) => a.playState !== "running" || a.effect?.getComputedTiming().endTime === Infinity),
          ),
        { what: "the page's animations to end", ...options },
      ),

    /** Fetches a file of the app scheme from the page (XHR: fetch() cannot reach the scheme). */
    async fetchAsset(path) {
      const result = await app.page.evaluate(
        (path) =>
          new Promise((resolve) => {
            const xhr = new XMLHttpRequest();
            xhr.open("GET", path);
            xhr.responseType = "arraybuffer";
            xhr.onload = () => resolve({ status: xhr.status, bytes: Array.from(new Uint8Array(xhr.response ?? new ArrayBuffer(0))) });
            xhr.onerror = () => resolve({ status: -1, bytes: [] });
            xhr.send();
          }),
        path,
      );
      return { status: result.status, bytes: Buffer.from(result.bytes) };
    },
  };
}

/**
 * Starts the program once more with the same folders, as a user's second start does.
 * Resolves { code, signal, output, elapsedMs } once it has ended.
 */
export async function secondStart(folders, { args = [], cwd, env, timeout = 30_000 } = {}) {
  const display = await ensureDisplay();
  return runToEnd({
    program: desktopBin,
    args,
    cwd: cwd ?? folders.base,
    env: programEnv(folders, display, env),
    outputFile: join(folders.base, `second-${++starts}.out`),
    timeout,
    name: "the second start",
  });
}

/** Starts the program for one test; it is ended (and its folders removed) when the test ends. */
export async function startForTest(t, options = {}) {
  const folders = options.folders ?? (await makeFolders());
  const app = await startDesktop({ ...options, folders });
  t.after(async () => {
    await app.stop();
    await folders.remove();
  });
  return app;
}

/**
 * One data root and set of per-user folders for a test, and starts of the program on them
 * (a restart is a second `start`). When the test ends every start is ended, then the folders
 * are removed. `prepare(folders)` runs before the first start.
 */
export async function startSession(t, prepare) {
  const folders = await makeFolders();
  const apps = [];
  t.after(async () => {
    for (const app of apps) await app.stop();
    await folders.remove();
  });
  if (prepare) await prepare(folders);
  return {
    folders,
    async start(options = {}) {
      const app = await startDesktop({ ...options, folders });
      apps.push(app);
      return app;
    },
  };
}
