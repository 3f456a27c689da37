// The tray against files and peers that misbehave, with the status file written by the test
// (no simulated service): status files of 100 MB and 300 MB (the blink goes on, the memory
// stays, the return to normal shows), a torn read when the notice is due, a running service that
// reports "disabled", texts with control characters, a notification server that does not
// answer, invisible characters in the agent's texts and site name, and a service manager that
// does not answer (the icon blinks on, a restart and the page's status calls hang in it, exit
// still ends within 3 s of its deliberate 2 s pause).
import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { truncate, utimes, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { spawnTracked } from "../harness/processes.mjs";
import {
  clickItem,
  ensureDisplay,
  initAgentRoot,
  journal,
  last,
  openMenu,
  readText,
  startNotificationServer,
  startSession,
  terminate,
  waitFor,
} from "../harness/index.mjs";

const TEST_TIMEOUT = 300_000;

const doc = (firebase, extra = {}) => JSON.stringify({ service: { running: true }, firebase, ...extra });
const NORMAL = doc({ connected: true, enabled: true, site_id: "s-1", site_name: "Riverside Showroom" });
const DISABLED = doc({ connected: false, enabled: false, site_id: "s-1" });
const AUTH = doc({ connected: false, enabled: true, site_id: "s-1" }, { health: { status: "error", error_code: "auth_error" } });

/** The notifications the server took, as "title|body". */
const notifications = async (path) =>
  (await journal(path)).filter((l) => l.change === "notification").map((l) => `${l.title}|${l.body}`);


const rssKb = async (pid) => Number(/^VmRSS:\s+(\d+)/m.exec(await readText(`/proc/${pid}/status`))[1]);
const imageChanges = async (path) => (await journal(path)).filter((l) => l.change === "image").length;

/** Waits until the icon has changed image at least n more times; the time that took. */
async function blinks(path, n, what) {
  const before = await imageChanges(path);
  const started = Date.now();
  await waitFor(async () => (await imageChanges(path)) >= before + n, { timeout: n * 800 + 4_000, what });
  return Date.now() - started;
}

test("the tray stands files and peers that misbehave", { timeout: TEST_TIMEOUT }, async (t) => {
  const { folders, start } = await startSession(t, (f) => initAgentRoot(f.root));
  const managerFile = join(folders.root, "tmp", "agent-sim.service-manager.json");
  const statusFile = join(folders.root, "tmp", "service_status.json");
  const status = (text) => writeFile(statusFile, text);
  await status(NORMAL);
  const journalPath = join(folders.base, "tray-journal.jsonl");
  const display = await ensureDisplay();
  const { address: bus, dunst } = await startNotificationServer(t, display);
  const started = Date.now();
  const app = await start({
    args: ["--tray"],
    env: {
      DBUS_SESSION_BUS_ADDRESS: bus,
      COMPUTERNAME: "LAB",
      QUARVEL_TRAY_JOURNAL: journalPath,
      QUARVEL_SERVICE_MANAGER: `sim:${managerFile}`,
    },
  });
  const tooltip = async () => last(await journal(journalPath), "tooltip")?.text ?? "";
  await waitFor(async () => (await tooltip()).endsWith("status: connected to Riverside Showroom"), { what: "the normal tooltip" });

  await t.test("texts with control characters stay on their lines", async () => {
    await writeFile(join(folders.root, "agent", "VERSION"), "4.1.22\nservice: stopped\n");
    await status(doc({ connected: true, enabled: true, site_id: "s-1", site_name: "Show\nservice: stopped\troom" }));
    await waitFor(async () => (await tooltip()).includes("Show service: stopped room"), { what: "the hostile site name" });
    const lines = (await tooltip()).split("\n");
    assert.equal(lines.length, 4, lines.join(" | "));
    assert.deepEqual(lines, ["quarvel v4.1.22 service: stopped", "hostname: LAB", "service: running", "status: connected to Show service: stopped room"]);
    await writeFile(join(folders.root, "agent", "VERSION"), "4.1.22\n");
    await status(NORMAL);
  });

  await t.test("a running service that reports disabled is not called stopped", async () => {
    await waitFor(() => Date.now() - started > 11_000, { timeout: 20_000, what: "an uptime over 10 s" });
    await status(DISABLED);
    await waitFor(async () => (await notifications(journalPath)).some((n) => n.startsWith("quarvel — not joined to a site|")), {
      timeout: 15_000,
      what: "the notice for a running service without a site",
    });
    assert.ok(!(await notifications(journalPath)).some((n) => n.startsWith("quarvel — service stopped|")));
    await status(NORMAL);
    await waitFor(async () => (await notifications(journalPath)).includes("quarvel — back online|service running normally."), {
      what: "back online",
    });
  });

  await t.test("a torn read when the notice is due does not change the notice", async () => {
    const told = async () => (await notifications(journalPath)).filter((n) => n.startsWith("quarvel — not registered|")).length;
    await status(AUTH);
    // Torn from the moment the tray has read the alert until the notice is out: within the
    // alert's grace, so the notice is still due.
    await waitFor(async () => (await tooltip()).includes("status: auth_error"), { what: "the tray to read the alert" });
    await status('{"service":{"runn');
    assert.equal(await told(), 0, "the notice went out before the torn write: nothing was shown");
    await waitFor(async () => (await notifications(journalPath)).some((n) => n.startsWith("quarvel — not registered|")), {
      timeout: 15_000,
      what: "the not-registered notice",
    });
    const titles = (await notifications(journalPath)).map((n) => n.split("|")[0]);
    assert.equal(titles.filter((n) => n === "quarvel — service stopped").length, 0);
    await status(NORMAL);
    await waitFor(async () => (await notifications(journalPath)).filter((n) => n.startsWith("quarvel — back online|")).length === 2, {
      what: "back online again",
    });
  });

  for (const mb of [100, 300]) {
    await t.test(`a status file of ${mb} MB: the blink goes on, memory stays, the return to normal shows`, async () => {
      await status(DISABLED);
      await blinks(journalPath, 2, "the icon blinking");
      const before = await rssKb(app.pid);
      await truncate(statusFile, mb * 1024 * 1024);
      const now = new Date();
      await utimes(statusFile, now, now);
      const took = await blinks(journalPath, 6, "the blink to go on");
      assert.ok(took < 6 * 800 + 1_500, `6 blink phases took ${took} ms`);
      const grown = (await rssKb(app.pid)) - before;
      assert.ok(grown < 50 * 1024, `the program grew by ${grown} kB`);
      await status(NORMAL);
      await waitFor(async () => (await tooltip()).endsWith("status: connected to Riverside Showroom"), {
        timeout: 2_000,
        what: "the normal tooltip within 2 s",
      });
    });
  }

  await t.test("a notification server that does not answer holds up nothing, and the notice comes when it answers", async () => {
    const attempts = async () =>
      (await journal(journalPath)).filter((l) => l.change === "notification_attempt" && l.title === "quarvel — not registered").length;
    const before = await attempts();
    process.kill(dunst.pid, "SIGSTOP");
    try {
      await status(AUTH);
      await waitFor(async () => (await attempts()) > before, { what: "the notice to be sent to the server that does not answer" });
      await blinks(journalPath, 6, "the blink while the server does not answer");
    } finally {
      process.kill(dunst.pid, "SIGCONT");
    }
    await waitFor(async () => (await notifications(journalPath)).filter((n) => n.startsWith("quarvel — not registered|")).length === 2, {
      timeout: 20_000,
      what: "the notice once the server answers",
    });
  });

  await t.test("invisible characters from the agent's files show as blanks in the tooltip, the menu and a notice, and an invisible site name as none", async () => {
    // Back to normal first: the notice of the last alert is out, a new one comes only after it.
    const seen = (await notifications(journalPath)).length;
    await status(NORMAL);
    await waitFor(async () => (await notifications(journalPath)).slice(seen).includes("quarvel — back online|service running normally."), {
      what: "back online before the marks are planted",
    });
    const menus = (await journal(journalPath)).filter((l) => l.change === "menu").length;
    // Overrides, isolates, marks, zero-width characters, Hangul fillers, variation selectors and
    // other characters drawn as nothing, around and inside the texts.
    await writeFile(join(folders.root, "agent", "VERSION"), "4.1.22\u200e-rc\u3164\ufe0f1\n");
    await status(doc({ connected: false, enabled: true, site_id: "s-1" }, {
      health: {
        status: "error",
        error_code: "\u202edegraded\u2069\u3164\u115f",
        error_message: "do not \u202echeck\u034f service\ufe0f logs\u200b\uffa0\u17b4\u180b",
      },
    }));
    const hidden =
      /[\u00ad\u034f\u061c\u115f\u1160\u17b4\u17b5\u180b-\u180f\u200b-\u200f\u202a-\u202e\u2060-\u206f\u3164\ufe00-\ufe0f\ufeff\uffa0]/u;
    // The alert before this one left "service: error" in the tooltip too: wait for this one's status.
    await waitFor(async () => (await tooltip()).includes("degraded"), { what: "the health error in the tooltip" });
    assert.equal(await tooltip(), "quarvel v4.1.22 -rc  1\nhostname: LAB\nservice: error\nstatus:  degraded   ");
    const menu = await waitFor(
      async () =>
        (await journal(journalPath))
          .filter((l) => l.change === "menu")
          .slice(menus)
          .find((l) => l.items.some((i) => i.id === "health")),
      { what: "the menu rebuilt with the health line" },
    );
    const texts = menu.items.filter((i) => i.text !== undefined).map((i) => i.text);
    assert.ok(texts.includes("quarvel v4.1.22 -rc  1"), texts.join(" | "));
    assert.ok(texts.includes("  do not  check  service  logs    "), texts.join(" | "));
    assert.ok(!texts.some((text) => hidden.test(text)), texts.join(" | "));
    const notice = await waitFor(async () => (await notifications(journalPath)).slice(seen).find((n) => !n.startsWith("quarvel — back online|")), {
      timeout: 15_000,
      what: "the notice for the planted code",
    });
    assert.equal(notice, 'quarvel — service  degraded   |the service is running but reports " degraded   ". check service logs.');

    // A site name of nothing but such characters is no name: the site's id stands for it.
    const shown = (await journal(journalPath)).length;
    await status(doc({ connected: true, enabled: true, site_id: "s-1", site_name: "\u3164\u115f\u1160\uffa0\ufe0f\u034f\u200b\u180e\u17b5" }));
    await waitFor(async () => (await tooltip()).endsWith("\nservice: running\nstatus: connected to s-1"), {
      what: "the site's id for an invisible name in the tooltip",
    });
    const statusItem = async () =>
      (await journal(journalPath))
        .slice(shown)
        .filter((l) => (l.change === "text" && l.id === "status") || l.change === "menu")
        .map((l) => (l.change === "text" ? l.text : l.items.find((i) => i.id === "status")?.text))
        .at(-1);
    await waitFor(async () => (await statusItem()) === "status: connected to s-1", {
      timeout: 10_000,
      what: "the site's id for an invisible name in the menu",
    });
    await writeFile(join(folders.root, "agent", "VERSION"), "4.1.22\n");
    await status(NORMAL);
  });

  await t.test("a service manager that does not answer: the icon blinks on, a restart and the page's calls hang, and exit ends within 3 s of its 2 s pause", async () => {
    await status(NORMAL);
    await waitFor(async () => (await tooltip()).endsWith("status: connected to Riverside Showroom"), { what: "normal again" });
    const hold = spawnTracked("flock", ["-x", `${managerFile}.lock`, "sleep", "600"], { stdio: "ignore" });
    t.after(() => terminate(hold));
    await waitFor(async () => (await tooltip()).includes("service: stopped"), { what: "the query counted as failed" });
    await blinks(journalPath, 6, "the blink while the manager hangs");
    // The restart waits on the manager for seconds, call after call, and so do the page's
    // status calls: all are still waiting when the exit comes.
    await clickItem(app, await openMenu(app, journalPath), "restart service");
    const calls = app.page.evaluate(() =>
      Promise.allSettled(Array.from({ length: 100 }, () => window.__QUARVEL_IPC__.invoke("service_status", {}))),
    ).catch(() => undefined);
    const items = await openMenu(app, journalPath);
    await clickItem(app, items, "exit");
    // The exit gives the service's stop a deliberate 2 s, then ends: 3 s are counted from the
    // end of that pause, which the log marks, so that a slow machine's start of the exit
    // counts for nothing.
    const paused = await waitFor(
      async () => (await app.logText()).includes("could not stop the service on exit: the service manager did not answer within 2 s") && Date.now(),
      { interval: 20, what: "the end of the exit's pause for the service's stop" },
    );
    const ended = await app.waitForExit(15_000);
    const took = Date.now() - paused;
    await calls;
    assert.deepEqual(ended, { code: 0, signal: null });
    assert.ok(took < 3_000, `the exit took ${took} ms after its 2 s pause`);
    assert.equal(existsSync(join(folders.root, "tmp", "tray.pid")), false, "tmp/tray.pid left behind");
  });
});
