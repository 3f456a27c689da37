// The tray seen from outside: the program's tray journal, its icon in the tray host, its menu
// opened and clicked with the pointer, and a private notification server.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { promisify } from "node:util";
import { spawnTracked, terminate } from "./processes.mjs";
import { readText, waitFor } from "./wait.mjs";
import { windowsOf } from "./x11.mjs";

const run = promisify(execFile);

export const xdotool = (display, args) => run("xdotool", args, { env: { ...process.env, DISPLAY: display } });

/** The tray journal's lines, parsed. */
export async function journal(path) {
  return (await readText(path))
    .split("\n")
    .filter(Boolean)
    .map((line) => JSON.parse(line));
}

/** The newest journal line of one kind of change. */
export const last = (lines, change) => lines.filter((l) => l.change === change).at(-1);

/** The tray icon's own window: the program's small viewable window. */
export async function trayWindow(app) {
  return waitFor(
    async () =>
      (await windowsOf(app.display, app.pid)).find((w) => w.mapped && w.width > 0 && w.width <= 64 && w.height <= 64),
    { what: "the tray icon in the tray host" },
  );
}

/** Right-clicks the icon and returns the menu's items as the journal places them on screen. */
export async function openMenu(app, journalPath) {
  const before = (await journal(journalPath)).filter((l) => l.change === "menu_open").length;
  const icon = await trayWindow(app);
  await xdotool(app.display, ["mousemove", "--window", String(icon.id), "4", "4", "click", "3"]);
  return waitFor(
    async () => {
      const opens = (await journal(journalPath)).filter((l) => l.change === "menu_open");
      return opens.length > before ? opens.at(-1).items : null;
    },
    { what: "the tray menu to open" },
  );
}

/** Clicks the menu item with that text, in the middle of where the journal placed it. */
export async function clickItem(app, items, text) {
  const item = items.find((i) => i.text === text);
  assert.ok(item, `no item ${text} among ${items.map((i) => i.text).join(", ")}`);
  const x = item.x + Math.floor(item.width / 2);
  const y = item.y + Math.floor(item.height / 2);
  await xdotool(app.display, ["mousemove", String(x), String(y), "click", "1"]);
}

/** The first line a tracked helper prints on standard output, trimmed. */
export function firstLine(child, name) {
  return new Promise((resolve, reject) => {
    let text = "";
    child.stdout.on("data", (chunk) => {
      text += chunk;
      if (text.includes("\n")) resolve(text.slice(0, text.indexOf("\n")).trim());
    });
    child.exited.then(() => reject(new Error(`${name} ended`)));
  });
}

/** A private session bus with dunst on it; resolves the bus address and dunst's process. */
export async function startNotificationServer(t, display) {
  const bus = spawnTracked("dbus-daemon", ["--session", "--nofork", "--print-address=1"], {
    stdio: ["ignore", "pipe", "ignore"],
  });
  t.after(() => terminate(bus));
  const address = await firstLine(bus, "dbus-daemon");
  const env = { ...process.env, DISPLAY: display, DBUS_SESSION_BUS_ADDRESS: address };
  const dunst = spawnTracked("dunst", [], { stdio: "ignore", env });
  t.after(() => terminate(dunst));
  const owner = ["--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
    "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.Notifications"];
  await waitFor(async () => (await run("dbus-send", owner, { env }).catch(() => ({ stdout: "" }))).stdout.includes("true"), {
    what: "the notification server",
  });
  return { address, dunst };
}
