// The bar a viewer window shows above a page that did not load, or is slow to finish, as the
// screen shows it; and the hand's moves on it (a drag, a click).
import { execFile } from "node:child_process";
import { promisify } from "node:util";
import { waitFor } from "./wait.mjs";

const run = promisify(execFile);

// The frameless window's resize margin, around the bar and the page.
export const MARGIN = 4;
// The bar's background.
const BAR = [0x2d, 0x2d, 0x30];

const xenv = (display) => ({ ...process.env, DISPLAY: display });

/** The screen's pixels of one row, x from `x` for `width`: [[r, g, b], ...]. */
async function screenRow(display, x, y, width) {
  const { stdout } = await run("import", ["-window", "root", "-crop", `${width}x1+${x}+${y}`, "-depth", "8", "rgb:-"], {
    env: xenv(display),
    encoding: "buffer",
    maxBuffer: 1 << 24,
  });
  const row = [];
  for (let i = 0; i + 2 < stdout.length; i += 3) row.push([stdout[i], stdout[i + 1], stdout[i + 2]]);
  return row;
}

const isBar = ([r, g, b]) => Math.abs(r - BAR[0]) <= 2 && Math.abs(g - BAR[1]) <= 2 && Math.abs(b - BAR[2]) <= 2;

/**
 * The bar across the top of `win` as the screen shows it, or null: its buttons (Try again,
 * Close) are the runs of other colours in the bar's right half. Resolves { y, buttons: [{ from,
 * to }] } in screen coordinates.
 */
export async function errorBar(display, win) {
  const y = win.y + MARGIN + 16;
  const row = await screenRow(display, win.x, y, win.width);
  const inside = row.slice(MARGIN, win.width - MARGIN);
  if (!inside.slice(0, 10).every(isBar)) return null;
  const top = await screenRow(display, win.x, win.y + MARGIN + 1, win.width);
  if (!top.slice(MARGIN, win.width - MARGIN).every(isBar)) return null;
  const runs = [];
  for (let i = Math.floor(inside.length / 2); i < inside.length; i += 1) {
    if (isBar(inside[i])) continue;
    const last = runs.at(-1);
    if (last && i - last.to <= 4) last.to = i;
    else runs.push({ from: i, to: i });
  }
  const buttons = runs
    .filter((r) => r.to - r.from >= 20)
    .map((r) => ({ from: win.x + MARGIN + r.from, to: win.x + MARGIN + r.to }));
  return buttons.length === 2 ? { y, buttons } : null;
}

/** The bar of `win`, read where the window stands at each look (a new window may still be placed). */
export const waitForBar = (viewer, win, options = {}) =>
  waitFor(async () => errorBar(viewer.display, (await windowNow(viewer, win.id)) ?? win), {
    what: "the bar with its two buttons",
    ...options,
  });

/**
 * Moves the pointer to `x`, `y`. xdotool's --sync waits for the pointer to move, which it never
 * does when it stands there already (the wait ends after 15 s): such a move is left out.
 */
export async function pointTo(display, x, y) {
  const env = xenv(display);
  const [tx, ty] = [Math.round(x), Math.round(y)];
  const at = /x:(-?\d+) y:(-?\d+)/.exec((await run("xdotool", ["getmouselocation"], { env })).stdout);
  if (at && Number(at[1]) === tx && Number(at[2]) === ty) return;
  await run("xdotool", ["mousemove", "--sync", String(tx), String(ty)], { env });
}

export async function click(display, x, y) {
  await pointTo(display, x, y);
  await run("xdotool", ["click", "1"], { env: xenv(display) });
}

/** Clicks the bar's button `index` (0: Try again, 1: Close). */
export const clickButton = (viewer, bar, index) =>
  click(viewer.display, Math.round((bar.buttons[index].from + bar.buttons[index].to) / 2), bar.y);

async function drag(display, x, y, dx, dy) {
  const env = xenv(display);
  await pointTo(display, x, y);
  await run("xdotool", ["mousedown", "1"], { env });
  for (let step = 1; step <= 5; step += 1) await pointTo(display, x + (dx * step) / 5, y + (dy * step) / 5);
  await run("xdotool", ["mouseup", "1"], { env });
}

/** The window `id` of the viewer as the X server has it now. */
export async function windowNow(viewer, id) {
  return (await viewer.windows()).find((w) => w.id === id) ?? null;
}

/** Moves the window by dragging its bar; resolves the window where it went. */
export async function dragByBar(viewer, placed, { dx = 40, dy = 40 } = {}) {
  const bar = await waitForBar(viewer, placed);
  const win = (await windowNow(viewer, placed.id)) ?? placed;
  await drag(viewer.display, win.x + MARGIN + 40, bar.y, dx, dy);
  return waitFor(
    async () => {
      const now = await windowNow(viewer, win.id);
      return now && Math.abs(now.x - (win.x + dx)) <= 2 && Math.abs(now.y - (win.y + dy)) <= 2 ? now : null;
    },
    { what: "the window where its bar was dragged", timeout: 10_000 },
  );
}
