// Adding a process by dropping a file on the console: a real X drag from a file-drag source,
// moved by the pointer as a person would, onto the window; the overlay, the add process dialog,
// and the new process in config/config.json with everything else kept as it was.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdir, readFile, writeFile } from "node:fs/promises";
import { join, resolve } from "node:path";
import { promisify } from "node:util";
import { initAgentRoot, startSession, waitFor } from "../harness/index.mjs";
import { SCREEN } from "../harness/display.mjs";
import { e2eDir } from "../harness/paths.mjs";
import { spawnTracked, terminate } from "../harness/processes.mjs";

const run = promisify(execFile);
const TEST_TIMEOUT = 300_000;
const LOCAL_DATA_DIRECTORY = 5;
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const ENTRY_KEYS = [
  "id", "name", "exe_path", "file_path", "cwd", "priority", "visibility",
  "time_delay", "time_to_init", "relaunch_attempts", "launch_mode", "autolaunch", "schedules",
];

const configFile = (root) => join(root, "config", "config.json");
const readConfig = async (root) => JSON.parse(await readFile(configFile(root), "utf8"));

const xdotool = (display, ...args) =>
  run("xdotool", args.map(String), { env: { ...process.env, DISPLAY: display }, timeout: 15_000 });

/** The window's place on the screen: { x, y, width, height }. */
async function geometry(display, windowId) {
  const { stdout } = await xdotool(display, "getwindowgeometry", "--shell", windowId);
  const value = (key) => Number(new RegExp(`^${key}=(\\d+)`, "m").exec(stdout)?.[1]);
  return { x: value("X"), y: value("Y"), width: value("WIDTH"), height: value("HEIGHT") };
}

/** A file-drag source window at (x, y) offering `paths`; `lines` collects what it reports. */
async function startDragSource(t, display, x, y, paths) {
  const child = spawnTracked("python3", [resolve(e2eDir, "harness/drag-source.py"), x, y, ...paths].map(String), {
    env: { ...process.env, DISPLAY: display },
    stdio: ["ignore", "pipe", "inherit"],
  });
  t.after(() => terminate(child));
  const lines = [];
  let rest = "";
  child.stdout.on("data", (chunk) => {
    rest += chunk;
    const parts = rest.split("\n");
    rest = parts.pop();
    lines.push(...parts);
  });
  const said = (word) => waitFor(() => lines.some((line) => line.startsWith(word)), { what: `the drag source's "${word}"` });
  await said("ready");
  return { lines, said };
}

test("dropping a new program and a script on the window proposes both and adds the confirmed one with its launch mode off", { timeout: TEST_TIMEOUT }, async (t) => {
  const { folders, start } = await startSession(t, (folders) => initAgentRoot(folders.root));
  const show = join(folders.base, "show");
  const kiosk = join(show, "Kiosk.exe");
  await mkdir(show, { recursive: true });
  await writeFile(kiosk, "#!/bin/sh\nexec sleep 600\n", { mode: 0o755 });
  const script = join(show, "Sync.py");
  await writeFile(script, "print('sync')\n");
  // A Python installed for this user only, where the local data folder keeps such installs.
  const python = join(folders.data, "Programs", "Python", "Python312", "python.exe");
  await mkdir(join(python, ".."), { recursive: true });
  await writeFile(python, "#!/bin/sh\nexec python3 \"$@\"\n", { mode: 0o755 });
  const before = await readConfig(folders.root);

  const app = await start();
  await app.waitForMapped(true);
  await app.page.getByTestId("process-list").waitFor();

  // The per-user local data folder the analysis looks for Python installs in.
  assert.equal(await app.invoke("plugin:path|resolve_directory", { directory: LOCAL_DATA_DIRECTORY }), folders.data);
  for (const [args, error] of [
    [{ directory: 99 }, "unsupported directory 99"],
    [{ directory: "5" }, "invalid args `directory` for command resolve_directory: expected an integer"],
  ]) {
    assert.deepEqual(await app.invokeResult("plugin:path|resolve_directory", args), { ok: false, error });
  }

  const win = await geometry(app.display, (await app.window()).id);
  const source = { x: SCREEN.width - 110, y: SCREEN.height - 90 };
  assert.ok(source.x > win.x + win.width || source.y > win.y + win.height, "the drag source lies beside the window");
  const drag = await startDragSource(t, app.display, source.x, source.y, [kiosk, script]);

  // Press on the source and carry the file over the window, as a person drags it.
  const target = { x: Math.round(win.x + win.width / 2), y: Math.round(win.y + win.height / 2) };
  await xdotool(app.display, "mousemove", source.x + 50, source.y + 40);
  await xdotool(app.display, "mousedown", 1);
  await xdotool(app.display, "mousemove", source.x + 20, source.y + 10);
  await xdotool(app.display, "mousemove", target.x - 40, target.y - 20);
  await xdotool(app.display, "mousemove", target.x, target.y);
  await drag.said("enter");
  await drag.said("status accepted");
  const overlay = app.page.getByTestId("drop-overlay");
  await overlay.waitFor();
  assert.equal(await overlay.textContent(), "drop to add a process");
  await app.waitForAnimations();
  await app.screenshot("drop-overlay.png");

  await xdotool(app.display, "mouseup", 1);
  await drag.said("finished accepted");
  await overlay.waitFor({ state: "detached" });

  const dialog = app.page.getByTestId("drop-confirm");
  await dialog.waitFor();
  assert.match(await dialog.textContent(), /quarvel read this as an application\./);
  assert.equal(await app.page.getByTestId("drop-name").inputValue(), "kiosk");
  assert.equal(await dialog.getByText(kiosk, { exact: true }).count(), 1, "the program's path");
  assert.equal(await dialog.getByText(show, { exact: true }).count(), 1, "the working folder");
  assert.equal(await app.page.getByTestId("drop-remaining").textContent(), " 1 more file is waiting.");
  await app.waitForAnimations();
  await app.screenshot("add-dialog.png");

  await dialog.getByRole("button", { name: "add process" }).click();

  // Then the script, run by the user's own Python; dismissing the dialog skips it.
  await dialog.getByText("quarvel read this as a script.").waitFor();
  assert.equal(await app.page.getByTestId("drop-name").inputValue(), "sync");
  assert.equal(await dialog.getByText(python, { exact: true }).count(), 1, "the per-user Python");
  assert.equal(await dialog.getByText(script, { exact: true }).count(), 1, "the script as the file to open");
  assert.equal(await app.page.getByTestId("drop-remaining").count(), 0);
  await app.page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached" });
  await waitFor(async () => (await readConfig(folders.root)).processes.length === before.processes.length + 1, {
    what: "the new process in config.json",
  });

  const after = await readConfig(folders.root);
  assert.deepEqual(Object.keys(after), Object.keys(before));
  assert.deepEqual({ ...after, processes: null }, { ...before, processes: null });
  assert.deepEqual(after.processes.slice(0, -1), before.processes);
  const added = after.processes.at(-1);
  assert.deepEqual(Object.keys(added), ENTRY_KEYS);
  assert.match(added.id, UUID);
  assert.deepEqual({ ...added, id: null }, {
    id: null,
    name: "kiosk",
    exe_path: kiosk,
    file_path: "",
    cwd: show,
    priority: "Normal",
    visibility: "Normal",
    time_delay: "0",
    time_to_init: "10",
    relaunch_attempts: "5",
    launch_mode: "off",
    autolaunch: false,
    schedules: null,
  });

  const row = app.page.locator(`[data-testid="process-row"][data-process-id="${added.id}"]`);
  await waitFor(async () => (await row.getAttribute("aria-current")) === "true", { what: "the new process selected" });
  await app.page.getByText("kiosk was added").waitFor();
  await app.page.getByText("its launch mode is off — nothing will start it until you change that").waitFor();
});
