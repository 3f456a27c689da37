// The console against files it cannot take or write: bad data from the agent's files keeps the
// title bar, the menu and the rest of the list on screen; a save that failed is written on
// the next Enter; a save of one field leaves what another program changed meanwhile.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdir, readFile, rename, rmdir, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { initAgentRoot, startSession, waitFor } from "../harness/index.mjs";

const TEST_TIMEOUT = 300_000;

const configFile = (root) => join(root, "config", "config.json");
const statesFile = (root) => join(root, "tmp", "app_states.json");
const readConfig = async (root) => JSON.parse(await readFile(configFile(root), "utf8"));

/** Writes a file whole, as another program would (a reader never sees half of it). */
async function replaceFile(path, text) {
  await writeFile(`${path}.e2e`, text);
  await rename(`${path}.e2e`, path);
}

const rows = (app) => app.page.getByTestId("process-row");
const row = (app, name) => rows(app).filter({ hasText: name });
const shownNames = (app) => rows(app).evaluateAll((elements) => elements.map((e) => e.textContent.trim()));

async function waitForNames(app, names, what = "the listed processes") {
  await waitFor(async () => JSON.stringify(await shownNames(app)) === JSON.stringify(names), {
    what: `${what}: ${names.join(", ")}`,
  });
}

async function shownConsole(start) {
  const app = await start();
  await app.waitForMapped(true);
  await app.page.getByTestId("process-list").waitFor();
  return app;
}

test("null among the processes and a timestamp in microseconds leave the title bar, the menu and the list", { timeout: TEST_TIMEOUT }, async (t) => {
  const { folders, start } = await startSession(t, (f) => initAgentRoot(f.root));
  const config = await readConfig(folders.root);
  const names = config.processes.map((p) => p.name);
  const kiosk = config.processes.find((p) => p.name === "Lobby Kiosk");
  const app = await shownConsole(start);
  await waitForNames(app, names);
  await row(app, "Lobby Kiosk").click();
  await app.page.getByTestId("detail-header").waitFor();

  // What a broken agent or a hand edit might write, arriving while the console is open.
  const now = Date.now() / 1000;
  await replaceFile(
    statesFile(folders.root),
    JSON.stringify({
      "4100": { id: kiosk.id, status: "RUNNING", timestamp: 1.7e15 },
      "4200": { id: config.processes[0].id, status: "RUNNING", timestamp: now },
    }),
  );
  const text = await readFile(configFile(folders.root), "utf8");
  await replaceFile(configFile(folders.root), text.replace('"processes": [', '"processes": [\r\n        null,'));

  await waitFor(
    async () => (await row(app, "Lobby Kiosk").getAttribute("data-status")) === "RUNNING",
    { what: "the new run states on screen" },
  );
  await waitForNames(app, names, "every entry but the null");
  assert.equal(await app.page.getByTestId("detail-status").textContent(), "running");
  assert.equal(await app.page.getByTestId("detail-started").count(), 0, "an unreadable start time is not shown");
  assert.equal(await app.page.getByTestId("view-error").count(), 0);
  await app.page.locator("header[data-titlebar]").waitFor();

  await app.page.getByTestId("app-menu-trigger").click();
  await app.page.getByTestId("menu-reload").waitFor();
  await app.page.waitForTimeout(300); // the menu's opening animation has settled
  await app.screenshot("console-bad-data.png");
  await app.page.keyboard.press("Escape");
  await waitFor(async () => (await app.page.getByRole("menu").count()) === 0, { what: "the menu to close" });

  // The process with a readable time still tells when it started.
  await row(app, names[0]).click();
  await app.page.getByTestId("detail-started").waitFor();

  // "reload window" starts the page afresh on the same files: still all there.
  await app.page.getByTestId("app-menu-trigger").click();
  await app.page.getByTestId("menu-reload").click();
  await app.page.getByTestId("process-list").waitFor();
  await waitForNames(app, names, "the list after reloading the window");
  await app.page.locator("header[data-titlebar]").waitFor();
});

test("a save that failed is written by the next Enter once the file can be written", { timeout: TEST_TIMEOUT }, async (t) => {
  const { folders, start } = await startSession(t, (f) => initAgentRoot(f.root));
  const app = await shownConsole(start);
  await row(app, "Lobby Kiosk").click();
  const cwd = app.page.locator("#cwd");
  await cwd.fill("/srv/kiosk");

  // A folder in the file's place: neither reading nor renaming over it works, even for root.
  const file = configFile(folders.root);
  const before = await readFile(file, "utf8");
  await rename(file, `${file}.away`);
  await mkdir(file);
  await cwd.press("Enter");
  await app.page.getByText("could not save the process").first().waitFor();
  assert.equal(await cwd.inputValue(), "/srv/kiosk", "the unsaved text stays in the field");

  await rmdir(file);
  await rename(`${file}.away`, file);
  assert.equal(await readFile(file, "utf8"), before);
  await cwd.click();
  await cwd.press("Enter");
  await waitFor(async () => (await readConfig(folders.root)).processes[1].cwd === "/srv/kiosk", {
    what: "the retried save in config.json",
  });
});

test("a save of one field keeps another field that another program changed meanwhile", { timeout: TEST_TIMEOUT }, async (t) => {
  const { folders, start } = await startSession(t, (f) => initAgentRoot(f.root));
  const original = await readConfig(folders.root);
  const app = await shownConsole(start);
  await row(app, "Lobby Kiosk").click();
  const name = app.page.locator("#name");
  await name.fill("Lobby Kiosk West");

  // While the name is being typed, another program changes the delay and renames another
  // process (the rename shows when the page has read the change).
  const text = await readFile(configFile(folders.root), "utf8");
  await replaceFile(
    configFile(folders.root),
    text.replace('"time_delay": "0"', '"time_delay": "45"').replace('"Sensor Bridge"', '"Sensor Bridge B"'),
  );
  await row(app, "Sensor Bridge B").waitFor();
  await name.press("Enter");

  await waitFor(async () => (await readConfig(folders.root)).processes[1].name === "Lobby Kiosk West", {
    what: "the new name in config.json",
  });
  const saved = (await readConfig(folders.root)).processes[1];
  assert.deepEqual(saved, { ...original.processes[1], name: "Lobby Kiosk West", time_delay: "45" });
  // Once nothing has focus the panel shows the other program's delay.
  await waitFor(async () => (await app.page.locator("#time_delay").inputValue()) === "45", {
    what: "the other program's delay in the panel",
  });
});
