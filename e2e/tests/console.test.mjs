// The console, end to end, over the simulated agent's files: the process list and its run
// states, the details, the schedule editor, the list's own changes and the sidebar layout.
// Every change the page makes must land in config/config.json with the rest kept as it was.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFile, rename, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { countOpens, ctrlWheel, iconSizes, initAgentRoot, startAgent, startSession, waitFor, xdotool } from "../harness/index.mjs";

const TEST_TIMEOUT = 300_000;
const FILE_CHANGED = "quarvel://file-changed";
const WEEKDAYS_MON_FRI = ["mon", "tue", "wed", "thu", "fri"];

const configFile = (root) => join(root, "config", "config.json");
const statesFile = (root) => join(root, "tmp", "app_states.json");
const readConfigText = (root) => readFile(configFile(root), "utf8");
const readConfig = async (root) => JSON.parse(await readConfigText(root));

/** A session whose data root holds the simulated agent's files. */
const agentSession = (t) => startSession(t, (folders) => initAgentRoot(folders.root));

/** Writes a file whole, as another program would (a reader never sees half of it). */
async function replaceFile(path, text) {
  await writeFile(`${path}.e2e`, text);
  await rename(`${path}.e2e`, path);
}

const rows = (app) => app.page.getByTestId("process-row");
const row = (app, name) => rows(app).filter({ hasText: name });

/** The rows as [{ id, name, status }] in screen order. */
const listed = (app) =>
  rows(app).evaluateAll((elements) =>
    elements.map((e) => ({ id: e.dataset.processId, name: e.textContent.trim(), status: e.dataset.status })),
  );

async function waitForNames(app, names, what = "the listed processes") {
  await waitFor(async () => JSON.stringify((await listed(app)).map((r) => r.name)) === JSON.stringify(names), {
    what: `${what}: ${names.join(", ")}`,
  });
}

async function shownConsole(start, options) {
  const app = await start(options);
  await app.waitForMapped(true);
  await app.page.getByTestId("process-list").waitFor();
  return app;
}

/** The newest run state of each process id, as the agent's file says (INACTIVE without one). */
async function statusesOnDisk(root, ids) {
  const states = JSON.parse(await readFile(statesFile(root), "utf8"));
  const newest = new Map();
  for (const [pid, entry] of Object.entries(states)) {
    const seen = newest.get(entry.id);
    const later = !seen || entry.timestamp > seen.timestamp || (entry.timestamp === seen.timestamp && Number(pid) > seen.pid);
    if (later) newest.set(entry.id, { ...entry, pid: Number(pid) });
  }
  return ids.map((id) => newest.get(id)?.status ?? "INACTIVE");
}

/** Chooses an appearance through the app menu (the choice closes it) and waits until the page has it. */
async function chooseAppearance(app, theme) {
  await app.page.getByTestId("app-menu-trigger").click();
  await app.page.getByTestId("menu-appearance").click();
  await app.page.getByTestId(`menu-appearance-${theme}`).click();
  await app.page.waitForFunction((theme) => document.documentElement.classList.contains(theme), theme);
  await waitFor(async () => (await app.page.getByRole("menu").count()) === 0, { what: "the menu to close" });
}

test("the list shows the agent's processes with their run states, in both appearances", { timeout: TEST_TIMEOUT }, async (t) => {
  const { folders, start } = await agentSession(t);
  await startAgent(t, folders.root);
  const config = await readConfig(folders.root);
  const ids = config.processes.map((p) => p.id);

  const app = await shownConsole(start);
  await waitForNames(app, config.processes.map((p) => p.name));
  assert.deepEqual((await listed(app)).map((r) => r.id), ids);

  // The agent rewrites its run states as it launches; the list follows until both agree.
  await waitFor(
    async () => {
      const shown = (await listed(app)).map((r) => r.status);
      return JSON.stringify(shown) === JSON.stringify(await statusesOnDisk(folders.root, ids)) && shown.includes("RUNNING");
    },
    { what: "the listed statuses to match app_states.json", timeout: 30_000 },
  );

  await row(app, config.processes[1].name).click();
  await app.page.getByTestId("detail-header").waitFor();
  for (const [theme, pick] of [["dark", 0], ["light", 1]]) {
    await chooseAppearance(app, theme);
    // The first click after the choice selects a process.
    await row(app, config.processes[pick].name).click();
    await waitFor(async () => (await row(app, config.processes[pick].name).getAttribute("aria-current")) === "true", {
      what: `${config.processes[pick].name} to be selected by the first click`,
    });
    await app.page.mouse.move(600, 500); // no hover effect in the picture
    await app.waitForAnimations();
    await app.screenshot(`console-${theme}.png`);
  }
  await app.screenCapture("console-light-screen.png");
});

test("the run states follow tmp/app_states.json", { timeout: TEST_TIMEOUT }, async (t) => {
  const { folders, start } = await agentSession(t);
  const [first, second] = (await readConfig(folders.root)).processes;
  const app = await shownConsole(start);
  const statusOf = (id) => app.page.locator(`[data-testid="process-row"][data-process-id="${id}"]`).getAttribute("data-status");
  await waitFor(async () => (await statusOf(first.id)) === "INACTIVE", { what: "INACTIVE without run states" });

  const now = Math.floor(Date.now() / 1000);
  const cases = [
    [{ 4001: { id: first.id, status: "RUNNING", timestamp: now } }, "RUNNING", "INACTIVE"],
    // The newest entry of a process counts; another process's entry stays its own.
    [
      { 4001: { id: first.id, status: "RUNNING", timestamp: now }, 4002: { id: first.id, status: "KILLED", timestamp: now + 5 }, 4003: { id: second.id, status: "LAUNCH_FAILED", timestamp: now } },
      "KILLED",
      "LAUNCH_FAILED",
    ],
    [{}, "INACTIVE", "INACTIVE"],
  ];
  for (const [states, firstStatus, secondStatus] of cases) {
    await replaceFile(statesFile(folders.root), JSON.stringify(states));
    await waitFor(async () => (await statusOf(first.id)) === firstStatus && (await statusOf(second.id)) === secondStatus, {
      what: `statuses ${firstStatus} and ${secondStatus}`,
    });
  }
});

test("the page's changes keep the agent's bytes; a change on disk reaches the page once", { timeout: TEST_TIMEOUT }, async (t) => {
  const { folders, start } = await agentSession(t);
  const app = await shownConsole(start);
  const config = await readConfig(folders.root);
  await waitForNames(app, config.processes.map((p) => p.name));
  // Every open of config.json from here on, and the change events the page receives for it.
  const reads = await countOpens(t, configFile(folders.root));
  await app.listen(FILE_CHANGED);
  /** The first config change event flushed at or after `ms` (wall clock). */
  const configChangeSince = (ms, what) =>
    waitFor(
      async () => (await app.events(FILE_CHANGED)).map((m) => m.payload).find((p) => p.file === "config" && p.at >= ms),
      { what },
    );
  let pageWrote;

  await t.test("a name changed in the page changes that one line of config.json", async () => {
    const before = (await readConfigText(folders.root)).split("\r\n");
    await row(app, "Signage Player").click();
    const name = app.page.locator("#name");
    await name.fill("Signage Player Two");
    pageWrote = Date.now();
    await name.press("Enter");
    await waitFor(async () => (await readConfigText(folders.root)).includes('"Signage Player Two"'), {
      what: "the new name in config.json",
    });
    const after = (await readConfigText(folders.root)).split("\r\n");
    assert.equal(after.length, before.length);
    const changed = after.flatMap((line, i) => (line === before[i] ? [] : [i]));
    assert.deepEqual(changed.map((i) => after[i]), ['            "name": "Signage Player Two",']);
    // The agent's own values stay as it wrote them: a big integer, a float, an unknown key.
    for (const kept of ['"serial_number": 9007199254740993', '"time_to_init": 10.0', '"processId": ', '"watchdog": {']) {
      assert.ok(after.some((line) => line.includes(kept)), kept);
    }
    await waitForNames(app, ["Signage Player Two", ...config.processes.slice(1).map((p) => p.name)]);
  });

  await t.test("a change written by another program is read once", async () => {
    // The page's own write has been followed up: its change event came and the page read the file after it.
    const own = await configChangeSince(pageWrote, "the change event of the page's own write");
    await waitFor(() => reads.since(own.at) >= 1, { what: "the page's read after its own write" });

    const text = await readConfigText(folders.root);
    const wrote = Date.now();
    await replaceFile(configFile(folders.root), text.replace('"Lobby Kiosk"', '"Lobby Kiosk East"'));
    await row(app, "Lobby Kiosk East").waitFor();
    const outside = await configChangeSince(wrote, "the change event of the outside write");
    await waitFor(() => reads.since(outside.at) >= 1, { what: "the read after the outside write" });

    // A second change closes the count: whatever the first one made the page read comes before its event.
    const closing = Date.now();
    await replaceFile(configFile(folders.root), text.replace('"Lobby Kiosk"', '"Lobby Kiosk North"'));
    await row(app, "Lobby Kiosk North").waitFor();
    const next = await configChangeSince(closing, "the change event of the closing write");
    assert.equal(reads.since(outside.at, next.at), 1, `reads at ${reads.times().join(", ")}; events at ${outside.at}, ${next.at}`);
  });
});

test("details: name and delay saved, sections opened, schedule blocks saved", { timeout: TEST_TIMEOUT }, async (t) => {
  const { folders, start } = await agentSession(t);
  const app = await shownConsole(start);
  const original = await readConfig(folders.root);
  const kiosk = original.processes.find((p) => p.name === "Lobby Kiosk");
  const signage = original.processes.find((p) => p.name === "Signage Player");
  await row(app, "Lobby Kiosk").click();

  await t.test("a new name and delay land in config.json with every other key in place", async () => {
    await app.page.locator("#name").fill("Lobby Kiosk West");
    const delay = app.page.locator("#time_delay");
    await delay.fill("12");
    await delay.press("Tab");
    await waitFor(async () => (await readConfig(folders.root)).processes[1].time_delay === "12", {
      what: "the new delay in config.json",
    });
    const saved = await readConfig(folders.root);
    const entry = saved.processes[1];
    assert.deepEqual(Object.keys(entry), Object.keys(kiosk));
    assert.deepEqual(entry, { ...kiosk, name: "Lobby Kiosk West", time_delay: "12" });
    assert.deepEqual(Object.keys(saved), Object.keys(original));
    await row(app, "Lobby Kiosk West").waitFor();
  });

  await t.test("all three sections open", async () => {
    const how = app.page.getByTestId("how-to-run-toggle");
    if ((await app.page.getByTestId("how-to-run-fields").count()) === 0) await how.click();
    await app.page.getByTestId("how-to-run-fields").waitFor();
    await app.page.getByTestId("when-to-run-timing").waitFor();
    await app.page.locator("#exe_path").waitFor();
    await app.waitForAnimations(); // the chevron has turned
    await app.screenshot("details-all-sections.png");
    assert.equal((await app.invoke("detail_sections")).howToRun, true);
  });

  await t.test("two schedule blocks are saved in the stored form", async () => {
    await row(app, "Signage Player").click();
    await app.page.getByTestId("edit-schedule").click();
    const editor = app.page.getByTestId("schedule-editor");
    await editor.waitFor();
    await editor.getByRole("button", { name: "add schedule block" }).click();
    // The new block also runs on saturdays: its own saturday toggle.
    await editor.getByRole("button", { name: "saturday" }).nth(1).click();
    await app.waitForAnimations(); // the dialog's opening animation has settled
    await app.screenCapture("schedule-editor.png"); // the page capture leaves out the dimming overlay
    await editor.getByRole("button", { name: "save schedule" }).click();
    await editor.waitFor({ state: "detached" });

    await waitFor(async () => Array.isArray((await readConfig(folders.root)).processes[0].schedules), {
      what: "the schedules in config.json",
    });
    const saved = await readConfig(folders.root);
    const stored = saved.processes[0].schedules;
    assert.deepEqual(JSON.parse(JSON.stringify(stored)), [
      { days: WEEKDAYS_MON_FRI, ranges: [{ start: "09:00", stop: "17:00" }] },
      { colorIndex: 1, days: [...WEEKDAYS_MON_FRI, "sat"], ranges: [{ start: "09:00", stop: "17:00" }] },
    ]);
    assert.deepEqual(Object.keys(stored[1]), ["colorIndex", "days", "ranges"]);
    assert.deepEqual(Object.keys(saved.processes[0]), Object.keys(signage));
  });
});

test("the list reorders by dragging, duplicates and deletes after confirmation", { timeout: TEST_TIMEOUT }, async (t) => {
  const { folders, start } = await agentSession(t);
  const app = await shownConsole(start);
  const original = (await readConfig(folders.root)).processes;
  const ids = original.map((p) => p.id);
  await waitForNames(app, original.map((p) => p.name));
  const storedIds = async () => (await readConfig(folders.root)).processes.map((p) => p.id);

  await t.test("the first row dragged below the third row's centre becomes the third", async () => {
    const boxes = await Promise.all([0, 2].map((i) => rows(app).nth(i).boundingBox()));
    const [from, over] = boxes;
    await app.page.mouse.move(from.x + from.width / 2, from.y + from.height / 2);
    await app.page.mouse.down();
    const targetY = over.y + over.height / 2 + 4;
    for (let step = 1; step <= 10; step += 1) {
      await app.page.mouse.move(from.x + from.width / 2, from.y + from.height / 2 + ((targetY - from.y - from.height / 2) * step) / 10);
    }
    assert.equal(await app.page.evaluate(() => document.body.dataset.rowDragging), "true");
    await app.page.mouse.up();
    const expected = [ids[1], ids[2], ids[0], ids[3], ids[4]];
    await waitFor(async () => JSON.stringify(await storedIds()) === JSON.stringify(expected), { what: "the new order in config.json" });
    await waitFor(async () => JSON.stringify((await listed(app)).map((r) => r.id)) === JSON.stringify(expected), { what: "the new order on screen" });
    assert.equal(await app.page.evaluate(() => document.body.dataset.rowDragging), undefined);
  });

  await t.test("duplicate appends a copy with a copy name and selects it", async () => {
    await row(app, "Sensor Bridge").click({ button: "right" });
    await app.page.getByRole("menuitem", { name: "duplicate" }).click();
    await waitFor(async () => (await readConfig(folders.root)).processes.length === 6, { what: "six processes in config.json" });
    const copy = (await readConfig(folders.root)).processes[5];
    assert.equal(copy.name, "Sensor Bridge (copy)");
    assert.equal(copy.launch_mode, "off");
    assert.notEqual(copy.id, ids[2]);
    await app.page.locator(`[data-testid="process-row"][data-process-id="${copy.id}"][aria-current="true"]`).waitFor();
  });

  await t.test("delete asks first, then removes the entry", async () => {
    await row(app, "Sensor Bridge (copy)").click({ button: "right" });
    await app.page.getByRole("menuitem", { name: "delete" }).click();
    const dialog = app.page.getByRole("alertdialog").or(app.page.getByRole("dialog"));
    await dialog.getByText("remove Sensor Bridge (copy) from this machine?", { exact: false }).waitFor();
    await app.waitForAnimations();
    await app.screenCapture("delete-confirmation.png");
    await dialog.getByRole("button", { name: "remove" }).click();
    await waitFor(async () => (await readConfig(folders.root)).processes.length === 5, { what: "five processes again" });
    assert.deepEqual(await storedIds(), [ids[1], ids[2], ids[0], ids[3], ids[4]]);
    await waitFor(async () => (await listed(app)).length === 5, { what: "five rows" });
  });
});

test("the sidebar's width and collapsed state survive a restart", { timeout: TEST_TIMEOUT }, async (t) => {
  const { start } = await agentSession(t);
  const first = await shownConsole(start);
  const divider = first.page.getByTestId("sidebar-divider");
  const widthNow = async (app) => Number(await app.page.getByTestId("sidebar-divider").getAttribute("aria-valuenow"));
  assert.equal(await widthNow(first), 288);

  const box = await divider.boundingBox();
  await first.page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await first.page.mouse.down();
  await first.page.mouse.move(box.x + box.width / 2 - 30, box.y + box.height / 2);
  await first.page.mouse.move(box.x + box.width / 2 - 60, box.y + box.height / 2);
  await first.page.mouse.up();
  await waitFor(async () => (await widthNow(first)) === 228, { what: "the column 228 pixels wide" });
  await waitFor(async () => (await first.invoke("sidebar_width")) === 228, { what: "the width kept by the host" });

  await first.page.getByTestId("collapse-sidebar").click();
  await first.page.locator('[data-testid="process-list"][data-collapsed]').waitFor();
  await waitFor(async () => (await first.invoke("sidebar_collapsed")) === true, { what: "the collapsed state kept by the host" });
  await first.screenshot("sidebar-collapsed.png");
  await first.stop();

  const second = await shownConsole(start);
  await second.page.locator('[data-testid="process-list"][data-collapsed]').waitFor();
  assert.equal(await widthNow(second), 48);
  await second.page.getByTestId("expand-sidebar").click();
  await waitFor(async () => (await widthNow(second)) === 228, { what: "the remembered width after expanding" });
});

test("the console window carries the program's icon, and its page hears Ctrl with the mouse wheel and keeps its size", { timeout: TEST_TIMEOUT }, async (t) => {
  const { start } = await agentSession(t);
  const app = await shownConsole(start);
  const win = await app.window();
  const icon = await iconSizes(app.display, win.id);
  assert.ok(icon.includes("64x64"), `the window's icon: ${icon.join(", ") || "none"}`);

  const size = () => app.page.evaluate(() => ({ ratio: window.devicePixelRatio, width: window.innerWidth }));
  const before = await size();
  await app.page.evaluate(() => {
    window.__e2eWheels = [];
    window.addEventListener("wheel", (e) => window.__e2eWheels.push(e.ctrlKey), { capture: true, passive: true });
  });
  await ctrlWheel(app.display, win.id, 3);
  // A plain turn after it shows that the page hears the wheel, and that the turns before it are done.
  await xdotool(app.display, ["click", "5"]);
  await waitFor(() => app.page.evaluate(() => window.__e2eWheels.includes(false)), { what: "the plain wheel turn" });
  const heard = await app.page.evaluate(() => window.__e2eWheels);
  assert.ok(heard.includes(true), `the page heard Ctrl with the wheel: ${JSON.stringify(heard)}`);
  await app.page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  assert.deepEqual(await size(), before);
});
