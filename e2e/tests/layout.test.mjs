// The window layout and appearance memory, end to end: what the user changed survives a
// restart, and a chosen appearance reaches the window and the page.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdir, readFile, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { promisify } from "node:util";
import { startSession as session, waitFor } from "../harness/index.mjs";

const TEST_TIMEOUT = 240_000;
const run = promisify(execFile);

const layoutFile = (folders) => join(folders.config, "app.quarvel.desktop", "layout.json");

async function readLayout(folders) {
  return JSON.parse(await readFile(layoutFile(folders), "utf8"));
}

/**
 * Resizes the console's X window from outside, as a user's drag of its border does, so that
 * the page gets `width` x `height`. The frameless window keeps a resize margin around its web
 * view, so the X window is larger than the page by that margin.
 */
async function resizeWindow(app, width, height) {
  const win = await waitFor(() => app.window(), { what: "the console window" });
  const [innerW, innerH] = await innerSize(app);
  const [marginW, marginH] = [win.width - innerW, win.height - innerH];
  await run("xdotool", ["windowsize", String(win.id), String(width + marginW), String(height + marginH)], {
    env: { ...process.env, DISPLAY: app.display },
    timeout: 15_000,
  });
}

const innerSize = (app) => app.page.evaluate(() => [innerWidth, innerHeight]);

async function waitForInnerSize(app, width, height) {
  await waitFor(async () => {
    const [w, h] = await innerSize(app);
    return w === width && h === height;
  }, { timeout: 30_000, what: `the page's inner size ${width}x${height}` });
}

test("the layout survives a restart", { timeout: TEST_TIMEOUT }, async (t) => {
  const ends = [
    // [how the first run ends, whether the window size was written while it ran]
    ["SIGTERM", async (app) => app.stop()],
    [
      "the window manager's close, then a kill",
      async (app) => {
        await app.wmClose();
        await app.waitForMapped(false);
        // The close alone writes the window's size; the kill gives the exit no chance to.
        await waitFor(async () => (await readLayout(app.folders).catch(() => ({}))).window?.width === 1111, {
          what: "the window size in layout.json after the close",
        });
        app.signal("SIGKILL");
        await app.waitForExit(30_000);
        await app.stop();
      },
    ],
  ];

  for (const [how, end] of ends) {
    await t.test(how, async (t) => {
      const { folders, start } = await session(t);
      const first = await start();
      await first.waitForMapped(true);
      await resizeWindow(first, 1111, 777);
      await waitForInnerSize(first, 1111, 777);
      assert.equal(await first.invoke("set_sidebar_width", { width: 250.5 }), 251);
      assert.equal(await first.invoke("set_sidebar_collapsed", { collapsed: true }), true);
      assert.equal(await first.invoke("set_detail_section", { section: "whatToRun", open: false }), false);
      assert.equal(await first.invoke("set_detail_section", { section: "howToRun", open: true }), true);
      assert.equal(await first.invoke("set_appearance_theme", { theme: "light" }), "light");
      await end(first);
      assert.equal(first.isRunning(), false);

      const saved = await readLayout(folders);
      assert.deepEqual(saved.window, { width: 1111, height: 777, maximized: false });
      const text = await readFile(layoutFile(folders), "utf8");
      assert.match(text, /"width": 1111\.0,\n {4}"height": 777\.0,/, "window sizes are written as floats");
      assert.match(text, /"width": 251\.0/, "the sidebar width is written as a float");

      const second = await start();
      await second.waitForMapped(true);
      await waitForInnerSize(second, 1111, 777);
      assert.equal(await second.invoke("sidebar_width"), 251);
      assert.equal(await second.invoke("sidebar_collapsed"), true);
      const sections = await second.invoke("detail_sections");
      assert.deepEqual(Object.keys(sections), ["whatToRun", "whenToRun", "howToRun"]);
      assert.deepEqual(sections, { whatToRun: false, whenToRun: true, howToRun: true });
      assert.equal(await second.invoke("appearance_theme"), "light");
      assert.equal(await second.invoke("resolved_appearance"), "light");
    });
  }
});

test("a size below the floor is restored at the floor", { timeout: TEST_TIMEOUT }, async (t) => {
  const { folders, start } = await session(t);
  // A small window, a byte-order mark and a section the program does not know.
  await mkdir(join(folders.config, "app.quarvel.desktop"), { recursive: true });
  await writeFile(layoutFile(folders), '\uFEFF{"other": {"b": 1, "a": 2}, "window": {"width": 500, "height": 300}}');

  const app = await start();
  await app.waitForMapped(true);
  await waitForInnerSize(app, 780, 540);
  assert.equal(await app.invoke("set_sidebar_width", { width: 199.4 }), 200);
  const text = await readFile(layoutFile(folders), "utf8");
  assert.equal(text.startsWith('{\n  "other": {\n    "b": 1,\n    "a": 2\n  },\n  "window"'), true, text);
});

test("the console window asks the window manager for no less than 780x540", { timeout: TEST_TIMEOUT }, async (t) => {
  const { start } = await session(t);
  const app = await start();
  await app.waitForMapped(true);
  const win = await waitFor(() => app.window(), { what: "the console window" });
  const [innerW, innerH] = await innerSize(app);
  const [marginW, marginH] = [win.width - innerW, win.height - innerH];
  // What a window manager keeps a user's drag to: the page area's floor plus the resize margin.
  const { stdout } = await run("xprop", ["-id", String(win.id), "WM_NORMAL_HINTS"], {
    env: { ...process.env, DISPLAY: app.display },
    timeout: 15_000,
  });
  assert.match(stdout, new RegExp(`program specified minimum size: ${780 + marginW} by ${540 + marginH}\\b`), stdout);
});

test("a chosen light appearance overrides a dark system", { timeout: TEST_TIMEOUT }, async (t) => {
  const { start } = await session(t);
  const app = await start({ env: { QUARVEL_SYSTEM_THEME: "dark" } });
  await app.waitForMapped(true);
  assert.equal(await app.invoke("resolved_appearance"), "dark");

  await app.listen("appearance-resolved");
  assert.equal(await app.invoke("set_appearance_theme", { theme: "light" }), "light");
  const message = await app.waitForEvent("appearance-resolved", (m) => m.payload === "light");
  assert.equal(message.event, "appearance-resolved");
  assert.equal(await app.invoke("resolved_appearance"), "light");
  assert.equal(await app.invoke("appearance_theme"), "light");

  await app.screenshot("layout-light.png");
  await app.screenCapture("layout-light-screen.png");

  // Back to the system's theme: dark again.
  assert.equal(await app.invoke("set_appearance_theme", { theme: "system" }), "system");
  await app.waitForEvent("appearance-resolved", (m) => m.payload === "dark");
  assert.equal(await app.invoke("resolved_appearance"), "dark");
});
