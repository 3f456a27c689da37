// The X display the program runs on: the caller's DISPLAY when set, else one Xvfb
// (with the tray host trayer on it) started for this process and ended with it.
import { spawnTracked, terminate } from "./processes.mjs";
import { waitFor } from "./wait.mjs";
import { execFile } from "node:child_process";
import { promisify } from "node:util";

const run = promisify(execFile);

export const SCREEN = { width: 1400, height: 900 };

/** Starts Xvfb on a free display number, then trayer on it. */
export async function startDisplay() {
  const xvfb = spawnTracked(
    "Xvfb",
    ["-displayfd", "3", "-screen", "0", `${SCREEN.width}x${SCREEN.height}x24`, "-nolisten", "tcp"],
    { stdio: ["ignore", "ignore", "pipe", "pipe"] },
  );
  let stderr = "";
  xvfb.stderr.on("data", (chunk) => (stderr += chunk));
  const number = await new Promise((resolve, reject) => {
    let text = "";
    xvfb.stdio[3].on("data", (chunk) => {
      text += chunk;
      if (text.includes("\n")) resolve(text.trim());
    });
    xvfb.exited.then(() => reject(new Error(`Xvfb ended before it was ready: ${stderr.slice(-2000)}`)));
    setTimeout(() => reject(new Error(`Xvfb named no display within 60 s: ${stderr.slice(-2000)}`)), 60_000).unref();
  });
  const display = `:${number}`;
  const trayer = spawnTracked(
    "trayer",
    ["--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24", "--SetDockType", "true"],
    { stdio: "ignore", env: { ...process.env, DISPLAY: display } },
  );
  const env = { ...process.env, DISPLAY: display };
  // A slow machine may take a while to map it; the run goes on without one rather than fail.
  try {
    await waitFor(async () => (await run("xdotool", ["search", "--class", "trayer"], { env })).stdout.trim(), {
      timeout: 60_000,
      what: "the tray host's window",
    });
  } catch (error) {
    console.warn(`warning: no tray host on ${display}: ${error.message}`);
  }
  // They must not keep the test process alive; they are killed when it exits.
  for (const child of [xvfb, trayer]) {
    child.unref();
    for (const stream of child.stdio) stream?.unref?.();
  }
  return {
    display,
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
