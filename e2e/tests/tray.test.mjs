// The tray under a real tray host: it follows the simulated agent, its right-click menu
// opens with the items in order, "start on login" writes the autostart entry, a left click
// opens the console, a stopped service blinks, "restart service" fails when the elevation is
// declined and starts it when granted, and "exit" ends the program with code 0, its pid files
// gone and the screensaver put back. A viewer beside the program enables "kelpo"; each agent
// state and the tooltip are captured under build/e2e-shots/. The tray journal
// (QUARVEL_TRAY_JOURNAL) gives the tooltip and the screen rectangles of the menu's items;
// xdotool clicks them.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { chmod, mkdir, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { promisify } from "node:util";
import { spawnTracked } from "../harness/processes.mjs";
import {
  clickItem,
  ensureDisplay,
  exists,
  firstLine,
  initAgentRoot,
  journal,
  last,
  openMenu,
  programIn,
  readText,
  repoRoot,
  startAgent,
  startNotificationServer,
  startSession,
  startTrayHost,
  switchScenario,
  terminate,
  trayWindow,
  waitFor,
  waitForFile,
  windowsOf,
  xdotool,
} from "../harness/index.mjs";

const run = promisify(execFile);
const agentSim = join(repoRoot, "tools", "agent-sim", "agent-sim");
const TEST_TIMEOUT = 240_000;

const TOOLTIP = "quarvel v4.1.22\nhostname: LAB & CO\nservice: running\nstatus: connected to Riverside Showroom";
const MENU = [
  "quarvel v4.1.22",
  "hostname: LAB & CO",
  "service: running",
  "status: connected to Riverside Showroom",
  "kelpo",
  "open quarvel",
  "restart service",
  "start on login",
  "exit",
];

/** The notifications the server took, as "title|body". */
const notifications = async (path) =>
  (await journal(path)).filter((l) => l.change === "notification").map((l) => `${l.title}|${l.body}`);

test("the tray follows the agent, its menu acts, and exit ends the program", { timeout: TEST_TIMEOUT }, async (t) => {
  const { folders, start } = await startSession(t, (f) => initAgentRoot(f.root));
  const managerFile = join(folders.root, "tmp", "agent-sim.service-manager.json");
  await startAgent(t, folders.root, { scenario: "normal" });
  const journalPath = join(folders.base, "tray-journal.jsonl");
  const { address: bus } = await startNotificationServer(t, await ensureDisplay());
  // A configured screensaver, on, for the keep-awake holder's stand-in.
  const power = join(folders.base, "power");
  await mkdir(power);
  await writeFile(join(power, "desktop.json"), JSON.stringify({ "SCRNSAVE.EXE": "ribbons.scr", ScreenSaveActive: "1" }));
  await writeFile(join(power, "screensaver_active"), "1");
  const saverFlag = async () => (await readText(join(power, "screensaver_active"))).trim();
  // No viewer beside this copy of the program.
  const program = await programIn(join(folders.base, "bin"));
  const app = await start({
    program,
    args: ["--tray"],
    env: {
      DBUS_SESSION_BUS_ADDRESS: bus,
      COMPUTERNAME: "LAB & CO",
      QUARVEL_TRAY_JOURNAL: journalPath,
      QUARVEL_SERVICE_MANAGER: `sim:${managerFile}`,
      QUARVEL_POWER: `sim:${power}`,
    },
  });

  await t.test("normal: the orange dot and the agent's tooltip", async () => {
    await waitFor(
      async () => {
        const lines = await journal(journalPath);
        return last(lines, "tooltip")?.text === TOOLTIP && last(lines, "image")?.image === "online";
      },
      { what: "the tooltip of a running, connected agent" },
    );
  });

  let items;
  await t.test("a right click opens the menu with its items in order", async () => {
    items = await openMenu(app, journalPath);
    assert.deepEqual(
      items.map((i) => i.text),
      MENU,
    );
    assert.equal(items.find((i) => i.text === "kelpo").enabled, false);
    await app.screenCapture("tray-menu.png");
  });

  await t.test("start on login writes the autostart entry and checks the item", async () => {
    await clickItem(app, items, "start on login");
    const entry = join(folders.config, "autostart", "Quarvel.desktop");
    await waitForFile(entry);
    assert.match(await readText(entry), /^Exec=.* --tray$/m);
    await waitFor(async () => last(await journal(journalPath), "check")?.checked === true, {
      what: "the start-on-login item checked",
    });
  });

  await t.test("a left click opens the console and writes gui.pid", async () => {
    const icon = await trayWindow(app);
    await xdotool(app.display, ["mousemove", "--window", String(icon.id), "4", "4", "click", "1"]);
    await app.waitForMapped(true);
    await waitForFile(folders.pid("gui.pid"));
    // The app menu reads start on login as it opens: the tray turned it on meanwhile.
    await app.page.getByTestId("app-menu-trigger").click();
    await waitFor(async () => (await app.page.getByTestId("menu-start-on-login").getAttribute("aria-checked")) === "true", {
      what: "the app menu's start-on-login item checked",
    });
    await app.page.keyboard.press("Escape");
    await app.page.getByRole("menu").waitFor({ state: "detached" });
    await app.wmClose();
    await app.waitForMapped(false);
  });

  await t.test("stopped: the icon blinks; restart starts the service and it turns orange", async () => {
    await switchScenario(folders.root, "stopped");
    await waitFor(
      async () => {
        const images = (await journal(journalPath)).filter((l) => l.change === "image").map((l) => l.image);
        const tail = images.slice(-4).join();
        return tail === "alert,online,alert,online" || tail === "online,alert,online,alert";
      },
      { what: "the icon blinking red and orange" },
    );
    await waitFor(
      async () =>
        (await notifications(journalPath)).includes(
          "quarvel — service stopped|the service is not running.\nclick 'restart service' to start it again.",
        ),
      { what: "the service-stopped notification" },
    );
    await app.screenCapture("tray-service-stopped.png");
    // The service may only be started as administrator, and the prompt is declined.
    await run("python3", [agentSim, "service", folders.root, "access_denied=true", "elevation=decline"]);
    items = await openMenu(app, journalPath);
    assert.equal(items.find((i) => i.id === "service").text, "service: stopped");
    await clickItem(app, items, "restart service");
    await waitFor(async () => (await notifications(journalPath)).some((n) => n.startsWith("restart failed|")), {
      what: "the restart-failed notification",
    });
    assert.equal(JSON.parse(await readText(managerFile)).state, "stopped");

    await run("python3", [agentSim, "service", folders.root, "access_denied=false", "elevation=accept"]);
    items = await openMenu(app, journalPath);
    await clickItem(app, items, "restart service");
    await waitFor(async () => (await app.logText()).includes("service start issued (scm)"), {
      what: "the service start",
    });
    await waitFor(
      async () => {
        const lines = await journal(journalPath);
        return last(lines, "tooltip")?.text === TOOLTIP && last(lines, "image")?.image === "online";
      },
      { what: "the icon orange again" },
    );
    await waitFor(async () => (await notifications(journalPath)).includes("quarvel — back online|service running normally."), {
      what: "the back-online notification",
    });
    const told = (await notifications(journalPath)).map((n) => n.split("|")[0]);
    assert.deepEqual(told, ["quarvel — service stopped", "restart failed", "quarvel — starting", "quarvel — back online"]);
  });

  await t.test("exit ends the program with code 0, removes both pid files and puts the screensaver back", async () => {
    await waitFor(async () => (await saverFlag()) === "0", { what: "the screensaver turned off by the hold" });
    items = await openMenu(app, journalPath);
    await clickItem(app, items, "exit");
    const ended = await app.waitForExit(30_000);
    assert.deepEqual(ended, { code: 0, signal: null });
    assert.equal(await exists(folders.pid("tray.pid")), false);
    assert.equal(await exists(folders.pid("gui.pid")), false);
    const manager = JSON.parse(await readText(managerFile));
    assert.notEqual(manager.state, "running"); // the exit stopped the service
    assert.equal(await saverFlag(), "1");
  });
});

test("kelpo sessions, a restart while running, and start on login from the page", { timeout: TEST_TIMEOUT }, async (t) => {
  const { folders, start } = await startSession(t, (f) => initAgentRoot(f.root));
  const managerFile = join(folders.root, "tmp", "agent-sim.service-manager.json");
  await startAgent(t, folders.root, { scenario: "normal" });
  const journalPath = join(folders.base, "tray-journal.jsonl");
  const { address: bus } = await startNotificationServer(t, await ensureDisplay());
  const started = Date.now();
  const app = await start({
    args: ["--tray"],
    env: {
      DBUS_SESSION_BUS_ADDRESS: bus,
      COMPUTERNAME: "LAB & CO",
      QUARVEL_TRAY_JOURNAL: journalPath,
      QUARVEL_SERVICE_MANAGER: `sim:${managerFile}`,
    },
  });
  const agentLog = join(folders.root, "logs", "agent.log");
  await waitFor(async () => last(await journal(journalPath), "tooltip")?.text === TOOLTIP, {
    what: "the tooltip of a running agent",
  });

  await t.test("the bridge reports the service with its keys in order", async () => {
    const status = await app.invoke("service_status");
    assert.deepEqual(Object.keys(status), ["installed", "running", "state", "startType", "statusFile"]);
    assert.equal(status.running, true);
  });

  await t.test("restart while running hands the agent the flag", async () => {
    let items = await openMenu(app, journalPath);
    await clickItem(app, items, "restart service");
    await waitFor(async () => (await readText(agentLog)).includes("restart flag found (restart_requested)"), {
      what: "the agent to take the restart flag",
    });
    await waitFor(async () => (await notifications(journalPath)).includes("quarvel — restarting|restarting service — will return momentarily"), {
      what: "the restarting notification",
    });
  });

  await t.test("a kelpo session begun later is announced, listed, and killed from the menu", async () => {
    // Sessions already running in the first 10 s are not announced.
    await waitFor(() => Date.now() - started > 11_000, { timeout: 20_000, what: "an uptime over 10 s" });
    await switchScenario(folders.root, "kelpo-session");
    await waitFor(async () => (await notifications(journalPath)).includes("quarvel — kelpo session started|someone is viewing this screen."), {
      what: "the kelpo notification",
    });
    let items = await openMenu(app, journalPath);
    assert.equal(items.find((i) => i.id === "kelpo")?.text, "kelpo: 2 viewers watching, 1 in control");
    await clickItem(app, items, "kill all kelpo sessions on this machine");
    await waitFor(async () => (await readText(agentLog)).includes("kelpo kill flag found (local_tray)"), {
      what: "the agent to take the kelpo kill flag",
    });
    await waitFor(async () => (await notifications(journalPath)).includes("quarvel — kelpo|ending every kelpo session on this machine"), {
      what: "the kelpo kill notification",
    });
    await waitFor(async () => !last(await journal(journalPath), "menu").items.some((i) => i.id === "kelpo"), {
      what: "the kelpo items to go",
    });
  });

  await t.test("set_startup_link from the page checks the item within a few polls", async () => {
    assert.equal(await app.invoke("set_startup_link", { enabled: true }), true);
    await waitFor(async () => last(await journal(journalPath), "check")?.checked === true, {
      timeout: 5_000,
      what: "the start-on-login item checked",
    });
    assert.equal(await app.invoke("set_startup_link", { enabled: false }), false);
    await waitFor(async () => last(await journal(journalPath), "check")?.checked === false, {
      timeout: 5_000,
      what: "the start-on-login item unchecked",
    });
  });
});

test("a viewer beside the program enables kelpo; each agent state as drawn; an update tells nothing", { timeout: TEST_TIMEOUT }, async (t) => {
  const { folders, start } = await startSession(t, (f) => initAgentRoot(f.root));
  // The program copied into a folder of its own, with a viewer beside it.
  const bin = join(folders.base, "bin");
  const program = await programIn(bin);
  await writeFile(join(bin, "quarvel-kelpo-viewer"), "#!/bin/sh\nexit 0\n");
  await chmod(join(bin, "quarvel-kelpo-viewer"), 0o755);

  const managerFile = join(folders.root, "tmp", "agent-sim.service-manager.json");
  await startAgent(t, folders.root, { scenario: "normal" });
  const journalPath = join(folders.base, "tray-journal.jsonl");
  const { address: bus } = await startNotificationServer(t, await ensureDisplay());
  const started = Date.now();
  const app = await start({
    program,
    args: ["--tray"],
    env: {
      DBUS_SESSION_BUS_ADDRESS: bus,
      COMPUTERNAME: "LAB & CO",
      QUARVEL_TRAY_JOURNAL: journalPath,
      QUARVEL_SERVICE_MANAGER: `sim:${managerFile}`,
    },
  });
  await waitFor(
    async () => {
      const lines = await journal(journalPath);
      return last(lines, "tooltip")?.text === TOOLTIP && last(lines, "image")?.image === "online";
    },
    { what: "the tooltip of a running, connected agent" },
  );

  await t.test("kelpo is enabled with a viewer beside the program", async () => {
    const items = await openMenu(app, journalPath);
    assert.equal(items.find((i) => i.text === "kelpo").enabled, true);
    await xdotool(app.display, ["key", "Escape"]);
  });

  await t.test("normal, and its tooltip on hover", async () => {
    await app.screenCapture("tray-state-normal.png");
    const icon = await trayWindow(app);
    await xdotool(app.display, ["mousemove", "--window", String(icon.id), "6", "6"]);
    await waitFor(
      async () => (await windowsOf(app.display, app.pid)).some((w) => w.mapped && w.id !== icon.id && w.width > 64),
      { what: "the tooltip shown" },
    );
    await app.screenCapture("tray-tooltip.png");
    await xdotool(app.display, ["mousemove", "0", "0"]);
  });

  /** Switches the scenario and waits for the tray to show something new. */
  async function switchTo(scenario) {
    const seen = (await journal(journalPath)).length;
    await switchScenario(folders.root, scenario);
    await waitFor(
      async () => (await journal(journalPath)).slice(seen).some((l) => ["tooltip", "text", "menu"].includes(l.change)),
      { what: `the tray to follow ${scenario}` },
    );
    await app.screenCapture(`tray-state-${scenario}.png`);
  }

  await t.test("update: the service is down and nobody is told", async () => {
    await switchTo("update");
    const at = Date.now();
    // Past the quiet start and the grace a stopped service gets before it is reported.
    await waitFor(() => Date.now() > Math.max(at + 8_000, started + 14_000), { timeout: 30_000, what: "the grace to pass" });
    assert.equal(last(await journal(journalPath), "tooltip").text.split("\n")[2], "service: stopped");
    assert.deepEqual(await notifications(journalPath), []);
  });

  await t.test("each other state as drawn", async () => {
    for (const scenario of ["kelpo-session", "stale", "health-error", "stopped"]) await switchTo(scenario);
  });
});

test("without a tray host the program runs; the icon appears once one starts", { timeout: TEST_TIMEOUT }, async (t) => {
  // A display of its own, with no tray host yet.
  const xvfb = spawnTracked("Xvfb", ["-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten", "tcp"], {
    stdio: ["ignore", "pipe", "ignore"],
  });
  t.after(() => terminate(xvfb));
  const display = `:${await firstLine(xvfb, "Xvfb")}`;
  const { folders, start } = await startSession(t, (f) => initAgentRoot(f.root));
  const journalPath = join(folders.base, "tray-journal.jsonl");
  const app = await start({ args: ["--tray"], env: { DISPLAY: display, QUARVEL_TRAY_JOURNAL: journalPath } });
  await waitFor(async () => last(await journal(journalPath), "tooltip") !== undefined, { what: "the tray built" });
  assert.equal(app.isRunning(), true);
  const icon = async () =>
    (await windowsOf(display, app.pid)).find((w) => w.mapped && w.width > 0 && w.width <= 64 && w.height <= 64);
  assert.equal(await icon(), undefined);
  const trayer = await startTrayHost(display);
  t.after(() => terminate(trayer));
  await waitFor(icon, { what: "the tray icon in the new tray host" });
});
