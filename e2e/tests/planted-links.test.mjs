// A link planted in the data root (its `tmp` folder pointing outside) leads no write of the
// program out of the root.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdir, readdir, rm, symlink, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { clickItem, initAgentRoot, journal, openMenu, startSession, waitFor, xdotool } from "../harness/index.mjs";

/** The agent's status with a kelpo session on, fresh at each call. */
const status = () => {
  const now = Date.now() / 1000;
  return JSON.stringify({
    service: { running: true, state: "running", version: "4.1.22", pid: 1, started_at: Math.floor(now) - 60, uptime_s: 60, restarts: 0, hostname: "lab" },
    firebase: { enabled: true, connected: true, site_id: "s1", site_name: "Riverside Showroom", schedule_timezone: "Europe/Berlin", last_heartbeat: Math.floor(now) },
    health: { status: "ok", error_code: null, error_message: null, checked_at: Math.floor(now) },
    kelpo: { active: true, viewers: 2, controllers: 1, since: Math.floor(now) - 30, indicator: "tray" },
    keep_awake: { wanted: false, held: null },
    processes: { supervised: 0, running: 0 },
    updated_at: now,
  });
};

const TEST_TIMEOUT = 180_000;

test("with ROOT/tmp a link to an outside folder, a report sent from the page writes nothing outside", { timeout: TEST_TIMEOUT }, async (t) => {
  const { folders, start } = await startSession(t, (f) => initAgentRoot(f.root));
  const outside = join(folders.base, "outside");
  await mkdir(outside);
  await rm(join(folders.root, "tmp"), { recursive: true, force: true });
  await symlink(outside, join(folders.root, "tmp"));
  const app = await start({ args: ["--tray"] });

  const report = await app.invokeResult("agent_cli_start", {
    mode: "report-issue",
    payload: { category: "bug", description: "the user's own words", attachLogs: false, screenshots: [], videos: [] },
    server: null,
  });
  assert.equal(report.ok, false, JSON.stringify(report));
  assert.match(report.error, /^could not create .*\/tmp: Too many levels of symbolic links/);
  // The page's own reads and writes through the link are refused as before.
  assert.equal((await app.invokeResult("write_quarvel_json", { path: "tmp/x.json", json: {} })).ok, false);
  assert.deepEqual(await readdir(outside), []);
  assert.ok(app.isRunning());
});

test("with ROOT/tmp a link to an outside folder, the tray's restart and kelpo kill write nothing outside", { timeout: TEST_TIMEOUT }, async (t) => {
  const { folders, start } = await startSession(t, (f) => initAgentRoot(f.root));
  const outside = join(folders.base, "outside");
  await mkdir(outside);
  await rm(join(folders.root, "tmp"), { recursive: true, force: true });
  await symlink(outside, join(folders.root, "tmp"));
  // The agent's own status, read through the link: a running service with a kelpo session.
  await writeFile(join(outside, "service_status.json"), status());
  const fresh = setInterval(() => writeFile(join(outside, "service_status.json"), status()).catch(() => undefined), 2000);
  t.after(() => clearInterval(fresh));
  const seeded = (await readdir(outside)).sort();
  const managerFile = join(folders.base, "service-manager.json");
  await writeFile(managerFile, JSON.stringify({ state: "running", start_type: "auto_start" }));
  const journalPath = join(folders.base, "tray-journal.jsonl");
  const app = await start({ args: ["--tray"], env: { QUARVEL_TRAY_JOURNAL: journalPath, QUARVEL_SERVICE_MANAGER: `sim:${managerFile}` } });

  await clickItem(app, await openMenu(app, journalPath), "restart service");
  await waitFor(async () => /could not write .*restart\.flag/.test(await app.logText()), { what: "the refused restart flag" });
  const items = await waitFor(async () => {
    const menu = await openMenu(app, journalPath);
    if (menu.some((i) => i.text === "kill all kelpo sessions on this machine")) return menu;
    await xdotool(app.display, ["key", "Escape"]);
    return null;
  }, { what: "the kelpo items in the menu" });
  await clickItem(app, items, "kill all kelpo sessions on this machine");
  await waitFor(async () => /could not write .*kelpo_kill\.flag/.test(await app.logText()), { what: "the refused kelpo kill flag" });
  assert.deepEqual((await readdir(outside)).sort(), seeded);
  assert.ok(app.isRunning());
});
