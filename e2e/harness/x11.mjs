// The program's windows as the X server sees them.
import { execFile } from "node:child_process";
import { mkdir } from "node:fs/promises";
import { dirname, resolve } from "node:path";
import { promisify } from "node:util";
import { e2eDir } from "./paths.mjs";

const run = promisify(execFile);

async function x(display, command, args) {
  return run(command, args, { env: { ...process.env, DISPLAY: display }, timeout: 15_000 });
}

/** Top-level windows that carry the process id `pid`: [{ id, name, mapped, width, height }]. */
export async function windowsOf(display, pid) {
  let ids;
  try {
    ids = (await x(display, "xdotool", ["search", "--pid", String(pid)])).stdout.split(/\s+/).filter(Boolean);
  } catch (error) {
    if (error.code === 1) return []; // no window matches
    throw error;
  }
  const windows = [];
  for (const id of ids) {
    let info;
    try {
      info = (await x(display, "xwininfo", ["-id", id])).stdout;
    } catch {
      continue; // destroyed meanwhile
    }
    const name = /Window id: \S+ "(.*)"/.exec(info)?.[1] ?? null;
    const state = /Map State: (\w+)/.exec(info)?.[1];
    windows.push({
      id: Number(id),
      name,
      mapped: state === "IsViewable",
      width: Number(/Width: (\d+)/.exec(info)?.[1] ?? 0),
      height: Number(/Height: (\d+)/.exec(info)?.[1] ?? 0),
    });
  }
  return windows;
}

/** The console window (title `title`), or null while the program has not created it natively. */
export async function mainWindow(display, pid, title = "quarvel") {
  const named = (await windowsOf(display, pid)).filter((w) => w.name === title);
  named.sort((a, b) => b.width * b.height - a.width * a.height);
  return named[0] ?? null;
}

/** The sizes ("32x32", …) of the images in the window's icon property (_NET_WM_ICON); none when unset. */
export async function iconSizes(display, windowId) {
  // xprop cuts a long property short unless told a length: the icon's images are large.
  const { stdout } = await x(display, "xprop", ["-len", "100000000", "-id", String(windowId), "_NET_WM_ICON"]);
  return [...stdout.matchAll(/Icon \((\d+) x (\d+)\)/g)].map((m) => `${m[1]}x${m[2]}`);
}

/** Turns the mouse wheel `clicks` notches up over the window's centre with Ctrl held, as a user zooms in. */
export async function ctrlWheel(display, windowId, clicks = 3) {
  await x(display, "xdotool", ["mousemove", "--window", String(windowId), "--polar", "0", "0"]);
  await x(display, "xdotool", ["keydown", "ctrl", "click", "--repeat", String(clicks), "--delay", "50", "4", "keyup", "ctrl"]);
}

/** Asks the window to close the way a window manager does for the user (WM_DELETE_WINDOW). */
export async function sendWmDelete(display, windowId) {
  await x(display, "python3", [resolve(e2eDir, "harness/wm-delete.py"), String(windowId)]);
}

/** Captures the whole screen into `path` (PNG). */
export async function captureScreen(display, path) {
  await mkdir(dirname(path), { recursive: true });
  await x(display, "import", ["-window", "root", path]);
  return path;
}
