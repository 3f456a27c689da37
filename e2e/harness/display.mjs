// The X display the program runs on: the caller's DISPLAY when set, else one Xvfb
// (with the tray host trayer on it, owning the system tray) started for this process and
// ended with it.
import { isRunning, spawnTracked, terminate } from "./processes.mjs";
import { GiveUp, waitFor } from "./wait.mjs";
import { execFile } from "node:child_process";
import { promisify } from "node:util";

const run = promisify(execFile);
const TRAY_READY = new URL("./tray-ready.py", import.meta.url).pathname;

export const SCREEN = { width: 1400, height: 900 };

const TRAY_HOST_TRIES = 3;
const TRAY_HOST_WAIT_MS = 30_000;

/** Starts Xvfb on a free display number; resolves { xvfb, display } once it accepts clients. */
async function startXvfb() {
  const xvfb = spawnTracked(
    "Xvfb",
    ["-displayfd", "3", "-screen", "0", `${SCREEN.width}x${SCREEN.height}x24`, "-nolisten", "tcp"],
    { stdio: ["ignore", "ignore", "pipe", "pipe"] },
  );
  let stderr = "";
  xvfb.stderr.on("data", (chunk) => (stderr += chunk));
  let timer;
  try {
    // The number is written once the server is initialised and listening.
    const number = await new Promise((resolve, reject) => {
      let text = "";
      xvfb.stdio[3].on("data", (chunk) => {
        text += chunk;
        if (text.includes("\n")) resolve(text.trim());
      });
      xvfb.exited.then(() => reject(new Error(`Xvfb ended before it was ready: ${stderr.slice(-2000)}`)));
      timer = setTimeout(() => reject(new Error(`Xvfb named no display within 60 s: ${stderr.slice(-2000)}`)), 60_000);
    });
    return { xvfb, display: `:${number}` };
  } catch (error) {
    await terminate(xvfb, { grace: 3_000 });
    throw error;
  } finally {
    clearTimeout(timer);
  }
}

/**
 * Whether the tray host `pid` serves `display`: the system tray selection has an owner and a
 * window of that process is viewable. Resolves a short description of what is missing, or null.
 */
async function trayHostMissing(display, pid) {
  const env = { ...process.env, DISPLAY: display };
  const options = { env, timeout: 15_000 };
  try {
    await run("python3", [TRAY_READY], options);
  } catch (error) {
    return error.code === 1 ? "nobody owns the system tray selection" : `tray probe failed: ${error.message}`;
  }
  try {
    await run("xdotool", ["search", "--onlyvisible", "--pid", String(pid)], options);
  } catch (error) {
    return error.code === 1 ? "no viewable window of trayer" : `window search failed: ${error.message}`;
  }
  return null;
}

/**
 * Starts the tray host on `display` and waits until it owns the tray and its window is viewable.
 * A start that dies or does not get there in time is killed and made again; after
 * TRAY_HOST_TRIES failed starts this rejects with what each one printed.
 */
export async function startTrayHost(display, { tries = TRAY_HOST_TRIES, wait = TRAY_HOST_WAIT_MS } = {}) {
  const failures = [];
  for (let attempt = 1; attempt <= tries; attempt += 1) {
    const trayer = spawnTracked(
      "trayer",
      ["--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24", "--SetDockType", "true"],
      // Its own environment: a stale XAUTHORITY or a session bus of the caller is no use here.
      { stdio: ["ignore", "ignore", "pipe"], env: trayEnv(display) },
    );
    let stderr = "";
    trayer.stderr?.on("data", (chunk) => (stderr = (stderr + chunk).slice(-4000)));
    let missing = "not checked yet";
    try {
      await waitFor(
        async () => {
          if (!isRunning(trayer)) {
            const { code, signal, error } = await trayer.exited;
            throw new GiveUp(error ? error.message : `trayer ended (code ${code}, signal ${signal})`);
          }
          missing = await trayHostMissing(display, trayer.pid);
          return missing === null;
        },
        { timeout: wait, interval: 100, what: "the tray host" },
      );
      trayer.stderr?.unref?.();
      if (failures.length > 0) console.warn(`the tray host on ${display} came on start ${attempt}:\n${failures.join("\n")}`);
      return trayer;
    } catch (error) {
      const reason = error instanceof GiveUp ? error.message : `${missing} after ${wait} ms`;
      failures.push(`start ${attempt}: ${reason}${stderr ? `; it printed: ${stderr.trim().slice(-1000)}` : ""}`);
      await terminate(trayer, { grace: 2_000 });
    }
  }
  throw new Error(`no tray host on ${display} after ${tries} starts:\n${failures.join("\n")}`);
}

function trayEnv(display) {
  const env = { ...process.env, DISPLAY: display };
  // The private Xvfb grants every local client; a foreign cookie file or bus adds nothing.
  delete env.XAUTHORITY;
  delete env.DBUS_SESSION_BUS_ADDRESS;
  env.NO_AT_BRIDGE = "1";
  return env;
}

/** Starts Xvfb on a free display number, then the tray host trayer on it; fails when either never comes. */
export async function startDisplay() {
  const { xvfb, display } = await startXvfb();
  let trayer;
  try {
    trayer = await startTrayHost(display);
  } catch (error) {
    await terminate(xvfb, { grace: 3_000 });
    throw error;
  }
  // They must not keep the test process alive; they are killed when it exits.
  for (const child of [xvfb, trayer]) {
    child.unref();
    for (const stream of child.stdio) stream?.unref?.();
  }
  return {
    display,
    /** The tray host's process (for checks that it is still there). */
    trayHost: trayer,
    async stop() {
      await terminate(trayer, { grace: 3_000 });
      await terminate(xvfb, { grace: 3_000 });
    },
  };
}

let own = null;

/** The display for the program: $DISPLAY, or a private Xvfb started once per process. */
export async function ensureDisplay() {
  if (process.env.DISPLAY) return process.env.DISPLAY;
  own ??= startDisplay();
  return (await own).display;
}
