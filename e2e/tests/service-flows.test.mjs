// The service flows of the console, against the simulated agent and service manager with real
// helper processes: the footer following the service, starting a stopped service, joining and
// leaving a site, and the machine restart prompt.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { readFile, rename, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { promisify } from "node:util";
import {
  agentSim,
  alive,
  desktopBin,
  loggedPids,
  managerFile,
  managerState,
  readText,
  sim,
  startAgentSession,
  switchScenario,
  waitFor,
  waitForFooter,
} from "../harness/index.mjs";

const TEST_TIMEOUT = 300_000;
const HOST = "FRONT-DESK-01";
const run = promisify(execFile);
/** The agent's data root and the program's starts on it, the footer naming HOST. */
const session = (t, options) => startAgentSession(t, { ...options, env: { COMPUTERNAME: HOST } });

/** The calls the program made of the simulated service manager (the simulator's own lines left out). */
async function managerCalls(root) {
  const text = await readText(`${managerFile(root)}.journal`);
  return text
    .split("\n")
    .filter(Boolean)
    .map((line) => JSON.parse(line))
    .filter((entry) => entry.by !== "agent-sim");
}

const readJson = async (path) => JSON.parse(await readFile(path, "utf8"));
const configOf = (root) => readJson(join(root, "config", "config.json"));
const statusFileOf = (root) => readJson(join(root, "tmp", "service_status.json"));

/** A picture of the page once its animations have settled. */
async function picture(app, name) {
  await app.waitForAnimations();
  await app.screenshot(name);
}

const toast = (app, text) => app.page.locator("[data-sonner-toast]").filter({ hasText: text });

const waitGone = (pid) => waitFor(async () => !(await alive(pid)), { what: `helper ${pid} to end` });

/** The helper run of `mode` started after `known` runs; waits for its log line. */
const nextRun = (root, mode, known) =>
  waitFor(async () => {
    const pids = await loggedPids(root, mode);
    return pids.length > known && pids.at(-1);
  }, { what: `a new ${mode} run` });

/** The machine-restart stand-in's lines. */
async function machineRestarts(root) {
  const text = await readText(join(root, "tmp", "agent-sim.machine-restarts"));
  return text
    .split("\n")
    .filter(Boolean)
    .map((line) => JSON.parse(line))
    .map(({ request, outcome }) => `${request} ${outcome}`);
}

test("the footer follows the running service live", { timeout: TEST_TIMEOUT }, async (t) => {
  const { root, start } = await session(t);
  const app = await start();

  await waitForFooter(app, `${HOST} is connected to Riverside Showroom`);
  await waitFor(async () => (await app.page.locator("footer").textContent()).includes("v4.1.22"), {
    what: "the agent's version in the footer",
  });
  await picture(app, "footer-connected.png");

  const cases = [
    ["offline", `${HOST} is disconnected from Riverside Showroom`, "footer-disconnected.png"],
    ["health-error:auth_error", `authentication required for ${HOST}`, "footer-auth-required.png"],
    ["stale", `service not running on ${HOST}`, "footer-stale.png"],
    ["normal", `${HOST} is connected to Riverside Showroom`, null],
    ["stopped", `service not running on ${HOST}`, "footer-stopped.png"],
  ];
  for (const [scenario, text, shot] of cases) {
    await switchScenario(root, scenario);
    await waitForFooter(app, text);
    if (scenario === "stale") {
      // A hung service still counts as running, and its tooltip says why it is shown as down.
      await app.page.getByTestId("footer-status").hover();
      await waitFor(() => app.page.evaluate(() => document.body.textContent.includes("has not written its status file")), {
        what: "the stale service's tooltip",
      });
    }
    if (shot) await picture(app, shot);
    await app.page.mouse.move(700, 300);
  }
  await app.page.locator("footer").getByRole("button", { name: "start service" }).waitFor();
  // The service ran when the page opened: a later stop is left to the user.
  assert.deepEqual(
    (await managerCalls(root)).filter((c) => c.call === "start" || c.call === "run_elevated"),
    [],
  );
});

test("a configuration whose firebase.enabled is 0 shows cloud features disabled and offers to join", { timeout: TEST_TIMEOUT }, async (t) => {
  const { root, start } = await session(t);
  const app = await start();
  const footer = app.page.locator("footer");
  await waitForFooter(app, `${HOST} is connected to Riverside Showroom`);

  const configPath = join(root, "config", "config.json");
  const setEnabled = async (value) => {
    const text = await readText(configPath);
    const changed = text.replace(/"enabled":\s*[^,\n}]+/, `"enabled": ${value}`);
    assert.notEqual(changed, text);
    await writeFile(`${configPath}.edit`, changed);
    await rename(`${configPath}.edit`, configPath);
  };

  await setEnabled("0");
  await waitForFooter(app, "disabled");
  await footer.getByRole("button", { name: "join site" }).waitFor();
  // Back to what the agent reads as enabled, so that its next status connects again.
  await setEnabled("true");
  await waitForFooter(app, `${HOST} is connected to Riverside Showroom`);
  await footer.getByRole("button", { name: "join site" }).waitFor({ state: "detached" });
});

test("a stopped service that needs an administrator is started through the elevation prompt", { timeout: TEST_TIMEOUT }, async (t) => {
  const { root, start } = await session(t);
  await switchScenario(root, "stopped");
  assert.equal(await managerState(root), "stopped");
  await sim("service", root, "access_denied=true", "elevation=decline");
  const app = await start();

  await waitForFooter(app, `service not running on ${HOST}`);
  const startButton = app.page.locator("footer").getByRole("button", { name: "start service" });
  await startButton.waitFor();
  // The automatic start asks once, without elevation, and is refused silently.
  const denied = await waitFor(async () => {
    const opens = (await managerCalls(root)).filter((c) => c.call === "open" && (c.access & 0x10) !== 0);
    return opens.length > 0 && opens;
  }, { what: "the automatic start's request" });
  assert.equal(denied.length, 1);
  assert.notEqual(denied[0].answer.ok, true);
  assert.equal((await managerCalls(root)).filter((c) => c.call === "run_elevated").length, 0);
  assert.equal(await toast(app, "could not start the service").count(), 0);

  const startRequests = (await managerCalls(root)).filter((c) => c.call === "open" && (c.access & 0x10) !== 0);
  assert.equal(startRequests.length, 1, "one automatic start, not retried");
  await startButton.click();
  await toast(app, "could not start the service").filter({ hasText: "elevation was declined or could not be started" }).waitFor();
  await picture(app, "footer-start-declined.png");
  assert.equal(await managerState(root), "stopped");

  await sim("service", root, "elevation=accept");
  // The button's text while the start runs, however short.
  await app.page.evaluate(() => {
    const seen = (window.__e2eButtonTexts = []);
    const footer = document.querySelector("footer");
    new MutationObserver(() => seen.push(footer.textContent)).observe(footer, { subtree: true, childList: true, characterData: true });
  });
  await startButton.click();
  await waitForFooter(app, `${HOST} is connected to Riverside Showroom`);
  assert.ok(
    (await app.page.evaluate(() => window.__e2eButtonTexts)).some((text) => text.includes("starting…")),
    "the button read starting…",
  );
  const elevated = (await managerCalls(root)).filter((c) => c.call === "run_elevated");
  assert.deepEqual(
    elevated.map((c) => [c.action, c.answer.elevation]),
    [
      ["start", "declined"],
      ["start", "accepted"],
    ],
  );
});

test("a machine joins a site with its approved phrase and leaves it again", { timeout: TEST_TIMEOUT }, async (t) => {
  const { root, start } = await session(t, { unpaired: true, helper: ["manual"] });
  const app = await start();
  const page = app.page;
  const dialog = page.getByTestId("join-site-dialog");
  const joinFromFooter = () => page.locator("footer").getByRole("button", { name: "join site" }).click();
  const phraseShown = () =>
    waitFor(async () => {
      const text = (await page.getByTestId("join-phrase").textContent()).trim();
      return text !== "…" && text;
    }, { what: "the pairing phrase" });

  await waitForFooter(app, `${HOST} was removed from site`);

  // Closing the waiting dialog ends its helper.
  await joinFromFooter();
  await phraseShown();
  const first = await nextRun(root, "join", 0);
  assert.ok(await alive(first));
  await dialog.getByRole("button", { name: "cancel" }).click();
  await waitGone(first);
  await dialog.waitFor({ state: "detached" });

  // The phrase approved from elsewhere joins the machine.
  await joinFromFooter();
  const phrase = await phraseShown();
  await nextRun(root, "join", 1);
  await picture(app, "join-waiting.png");
  await sim("approve", root, phrase);
  await waitFor(async () => (await page.getByTestId("join-status").textContent()) === "paired — the service is running", {
    what: "the join to finish with the service running",
    timeout: 45_000,
  });
  await toast(app, "this machine joined a site").waitFor();
  await picture(app, "join-joined.png");
  const joined = (await configOf(root)).firebase;
  assert.match(joined.site_id, /^site-/);
  assert.equal(joined.site_name, "Riverside Showroom");
  await waitFor(async () => {
    const status = await statusFileOf(root);
    return status.firebase.site_id === joined.site_id && status.firebase.connected === true;
  }, { what: "the status file to name the new site, connected" });
  assert.equal(await readText(join(root, "tmp", "restart.flag")), "", "the restart flag was taken");
  await dialog.getByRole("button", { name: "close", exact: true }).click();
  await waitForFooter(app, `${HOST} is connected to Riverside Showroom`);

  // Leaving needs an administrator; the first prompt is declined.
  await sim("service", root, "access_denied=true", "elevation=decline");
  const configBefore = await readText(join(root, "config", "config.json"));
  const leaveRuns = (await loggedPids(root, "leave")).length;
  const openLeave = async () => {
    await page.getByTestId("app-menu-trigger").click();
    await page.getByTestId("menu-leave-site").click();
  };
  await openLeave();
  const leave = page.getByTestId("leave-site-dialog");
  await leave.getByTestId("leave-confirm").click();
  await leave.getByTestId("leave-error").filter({ hasText: "the administrator prompt was declined or could not be shown" }).waitFor();
  await picture(app, "leave-declined.png");
  assert.equal(await readText(join(root, "config", "config.json")), configBefore);
  assert.equal((await loggedPids(root, "leave")).length, leaveRuns, "no helper ran");
  assert.equal(await managerState(root), "running");

  await sim("service", root, "elevation=accept");
  const callsBefore = (await managerCalls(root)).length;
  await leave.getByTestId("leave-retry").click();
  await leave.getByText("this machine has left Riverside Showroom and is no longer monitored.").waitFor({ timeout: 90_000 });
  await toast(app, "this machine left its site").waitFor();
  await picture(app, "leave-left.png");
  const moves = (await managerCalls(root))
    .slice(callsBefore)
    .filter((c) => c.call === "run_elevated")
    .map((c) => `${c.action} ${c.answer.elevation}`);
  assert.deepEqual(moves, ["stop accepted", "start accepted"]);
  assert.equal((await configOf(root)).firebase.site_id, "");
  await waitFor(async () => {
    const s = await statusFileOf(root);
    return s.service.running && s.firebase.site_id === "" && s.firebase.connected === false;
  }, { what: "the restarted service to report no site" });
  const uiLines = (await app.logText())
    .split("\n")
    .filter((line) => line.includes("[ui] leave-site: "))
    .map((line) => line.slice(line.indexOf("leave-site: ") + "leave-site: ".length));
  const expected = ["started", "stop failed:", "started", "requesting the service stop", "service stopped", "spawning the leave helper",
    "helper finished, deregistered=true", "starting the service again", "service running again", "done"];
  let at = 0;
  for (const line of uiLines) if (at < expected.length && line.startsWith(expected[at])) at += 1;
  assert.equal(at, expected.length, `the leave-site lines in order:\n${uiLines.join("\n")}`);
  await leave.getByRole("button", { name: "close", exact: true }).click();
  await waitForFooter(app, `${HOST} was removed from site`);

  // SIGTERM to the program ends a waiting join's helper.
  const joins = (await loggedPids(root, "join")).length;
  await joinFromFooter();
  await phraseShown();
  const last = await nextRun(root, "join", joins);
  app.signal("SIGTERM");
  assert.notEqual(await app.waitForExit(30_000), null, "the program ends on SIGTERM");
  await waitGone(last);
});

test("the restart prompt counts down, cancels, restarts now and at 0:00, and shows failures", { timeout: TEST_TIMEOUT }, async (t) => {
  const { folders, root, env, start } = await session(t, { helper: ["fast"] });
  const app = await start({ args: ["--restart-prompt"] });
  const page = app.page;
  const prompt = page.getByTestId("restart-countdown");
  const remaining = () => page.getByTestId("restart-remaining").textContent();
  // The second start as the agent makes it: same folders and display as the program.
  const askRestart = () =>
    run("python3", [agentSim, "ask-restart", root, "--program", desktopBin], {
      env: {
        ...process.env,
        ...env,
        DISPLAY: app.display,
        XDG_CONFIG_HOME: folders.config,
        XDG_DATA_HOME: folders.data,
        XDG_RUNTIME_DIR: folders.runtime,
        XDG_CACHE_HOME: folders.cache,
        HOME: folders.home,
        QTWEBENGINE_DISABLE_SANDBOX: "1",
      },
    });
  const reopened = async () => {
    const { stdout } = await askRestart();
    assert.match(stdout, /took the restart prompt/);
    await prompt.waitFor();
    assert.equal(await remaining(), "2:00");
  };

  await prompt.waitFor();
  assert.equal(await remaining(), "2:00");
  await waitFor(async () => /^1:5\d$/.test(await remaining()), { what: "the countdown to run" });
  await picture(app, "restart-counting.png");

  await page.keyboard.press("Escape");
  await page.mouse.click(20, 20);
  const ticking = await remaining();
  await waitFor(async () => (await remaining()) !== ticking, { what: "the next tick" });
  assert.equal(await prompt.count(), 1, "Escape and a press outside leave the prompt open");

  await page.getByTestId("restart-pause").click();
  await prompt.getByText("countdown paused").waitFor();
  await picture(app, "restart-paused.png");
  await page.getByTestId("restart-pause").click();

  await prompt.getByRole("button", { name: "cancel" }).click();
  await prompt.waitFor({ state: "detached" });
  assert.deepEqual(await machineRestarts(root), ["dismiss-reboot done"]);

  await reopened();
  await prompt.getByRole("button", { name: "restart now" }).click();
  await prompt.waitFor({ state: "detached" });
  assert.deepEqual(await machineRestarts(root), ["dismiss-reboot done", "reboot-now done"]);

  // Both requests fail: the prompt stays, with the failure.
  await sim("helper", root, "fast", "error");
  await reopened();
  await prompt.getByRole("button", { name: "restart now" }).click();
  const failure = page.getByTestId("restart-error");
  await failure.filter({ hasText: "could not restart this machine" }).waitFor();
  await failure.filter({ hasText: "the machine restart was refused: a shutdown is already in progress" }).waitFor();
  assert.equal(await prompt.getByRole("button", { name: "restart now" }).isEnabled(), true);
  await picture(app, "restart-error.png");
  await prompt.getByRole("button", { name: "cancel" }).click();
  await failure.filter({ hasText: "could not cancel the restart" }).waitFor();
  await failure.filter({ hasText: "could not cancel the pending machine restart" }).waitFor();
  await prompt.getByText("countdown paused").waitFor();
  assert.deepEqual(await machineRestarts(root), ["dismiss-reboot done", "reboot-now done", "reboot-now error", "dismiss-reboot error"]);
  // A cancel that failed leaves a way out: close only closes, it asks the helper nothing.
  await prompt.getByRole("button", { name: "close", exact: true }).click();
  await prompt.waitFor({ state: "detached" });
  assert.deepEqual(await machineRestarts(root), ["dismiss-reboot done", "reboot-now done", "reboot-now error", "dismiss-reboot error"]);
  await sim("helper", root, "fast");

  // Two minutes pass on the page's clock: at 0:00 the restart is asked for once.
  await page.clock.install();
  await reopened();
  const before = (await machineRestarts(root)).length;
  await waitFor(
    async () => {
      if ((await prompt.count()) === 0) return true;
      await page.clock.runFor(1_000);
      return false;
    },
    { what: "the countdown to reach 0:00 and restart", interval: 10 },
  );
  const after = await machineRestarts(root);
  assert.deepEqual(after.slice(before), ["reboot-now done"]);
});

test("a restart request opens the prompt once: a reload, a hide and show or a plain second start never reopen it", { timeout: TEST_TIMEOUT }, async (t) => {
  const { root, env, start } = await session(t, { helper: ["fast"] });
  const app = await start({ args: ["--restart-prompt"] });
  const page = app.page;
  const prompt = page.getByTestId("restart-countdown");
  const remaining = () => page.getByTestId("restart-remaining").textContent();
  /** The page has started afresh and read its launch arguments (the footer shows the service). */
  const pageReady = () => waitForFooter(app, `${HOST} is connected to Riverside Showroom`);

  await prompt.waitFor();
  await prompt.getByRole("button", { name: "cancel" }).click();
  await prompt.waitFor({ state: "detached" });
  assert.deepEqual(await machineRestarts(root), ["dismiss-reboot done"]);

  // "reload window" starts the page afresh from the same launch.
  await page.getByTestId("app-menu-trigger").click();
  await page.getByTestId("menu-reload").click();
  await page.waitForLoadState("load");
  await pageReady();
  assert.deepEqual(await app.invoke("launch_args").then((argv) => argv.includes("--restart-prompt")), false);
  assert.equal(await prompt.count(), 0, "the reloaded page leaves the answered prompt closed");

  // Hidden by the close button, shown again by a second start without the flag.
  await app.wmClose();
  await app.waitForMapped(false);
  const plain = await app.secondStart({ env });
  assert.equal(plain.code, 0, plain.output);
  await app.waitForMapped(true);
  await pageReady();
  assert.equal(await prompt.count(), 0, "a second start without the flag leaves it closed");

  // A reload while the prompt is open does not bring back the launch's request either.
  const asked = await app.secondStart({ args: ["--restart-prompt"], env });
  assert.equal(asked.code, 0, asked.output);
  await prompt.waitFor();
  assert.equal(await remaining(), "2:00");
  await page.reload();
  await pageReady();
  assert.equal(await prompt.count(), 0);
  assert.deepEqual(await machineRestarts(root), ["dismiss-reboot done"], "nothing restarted the machine");
});
