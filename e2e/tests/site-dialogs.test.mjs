// The join and leave dialogs against the simulated agent's real helper runs: copying the
// phrase to the X clipboard, the environment badge, long failures at the smallest window,
// and a helper that never answers.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { promisify } from "node:util";
import { alive, loggedPids, managerState, sim, startAgentSession, switchScenario, waitFor, waitForFooter } from "../harness/index.mjs";

const TEST_TIMEOUT = 300_000;
const HOST = "FRONT-DESK-01";
const run = promisify(execFile);
/** The agent's data root and the program's starts on it, the footer naming HOST. */
const session = (t, options) => startAgentSession(t, { ...options, env: { COMPUTERNAME: HOST } });

/** Resizes the console's X window from outside so that the page gets width x height. */
async function resizePage(app, width, height) {
  const win = await waitFor(() => app.window(), { what: "the console window" });
  const [innerW, innerH] = await app.page.evaluate(() => [innerWidth, innerHeight]);
  await run("xdotool", ["windowsize", String(win.id), String(width + win.width - innerW), String(height + win.height - innerH)], {
    env: { ...process.env, DISPLAY: app.display },
    timeout: 15_000,
  });
  await waitFor(async () => {
    const [w, h] = await app.page.evaluate(() => [innerWidth, innerHeight]);
    return w === width && h === height;
  }, { what: `the page's inner size ${width}x${height}` });
}

/** Where a failure box and its dialog's buttons sit, as drawn. */
const failureLayout = (app, dialogId, boxId) =>
  app.page.evaluate(
    ([dialogId, boxId]) => {
      const dialog = document.querySelector(`[data-testid="${dialogId}"]`);
      const box = document.querySelector(`[data-testid="${boxId}"]`);
      const inView = (el) => {
        const r = el.getBoundingClientRect();
        return r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth;
      };
      return {
        lines: box.textContent.split("\n").length,
        boxHeight: box.getBoundingClientRect().height,
        scrolledToEnd: Math.abs(box.scrollTop + box.clientHeight - box.scrollHeight) <= 1,
        buttonsInView: [...dialog.querySelectorAll("button")].every(inView),
        titleInView: inView(dialog.querySelector("h2")),
      };
    },
    [dialogId, boxId],
  );

/** Every task and frame the page had queued has run, and one host round trip on top. */
async function settled(app) {
  await app.page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0))));
  await app.invoke("hostname");
}

test("the phrase is copied to the X clipboard, and the badge switches only while waiting or failed", { timeout: TEST_TIMEOUT }, async (t) => {
  const { root, start } = await session(t, { unpaired: true, helper: ["manual"] });
  const app = await start();
  const page = app.page;
  const dialog = page.getByTestId("join-site-dialog");
  const phraseShown = (not = "") =>
    waitFor(async () => {
      const text = (await page.getByTestId("join-phrase").textContent()).trim();
      return text !== "…" && text !== not && text;
    }, { what: "a pairing phrase" });

  await waitForFooter(app, `${HOST} was removed from site`);
  await page.locator("footer").getByRole("button", { name: "join site" }).click();
  const first = await phraseShown();

  // Copying puts the phrase on the X clipboard, and says so only then.
  await page.getByTestId("join-phrase").click();
  await page.getByTestId("join-hint").filter({ hasText: "copied to clipboard" }).waitFor();
  const { stdout } = await run("xclip", ["-o", "-selection", "clipboard"], { env: { ...process.env, DISPLAY: app.display }, timeout: 10_000 });
  assert.equal(stdout, first);

  // Five title clicks move the pairing to the development server; its badge shows.
  for (let i = 0; i < 5; i++) await dialog.getByText("join a site", { exact: true }).click();
  const second = await phraseShown(first);
  await dialog.getByTestId("join-environment").filter({ hasText: "dev" }).waitFor();
  const runs = (await loggedPids(root, "join")).length;
  assert.equal(runs, 2);

  // Joined: the badge no longer starts a new pairing.
  await sim("approve", root, second);
  await dialog.getByTestId("join-status").filter({ hasText: /^paired/ }).waitFor({ timeout: 45_000 });
  await dialog.getByTestId("join-environment").click();
  await settled(app);
  assert.equal((await loggedPids(root, "join")).length, runs, "no new join run");
  await dialog.getByTestId("join-status").filter({ hasText: /^paired/ }).waitFor();
});

test("a long traceback stays in a bounded box, last lines in view, with the buttons on screen at 780x540", { timeout: TEST_TIMEOUT }, async (t) => {
  const { root, start } = await session(t, { unpaired: true, helper: ["fast", "traceback"] });
  const app = await start();
  const page = app.page;
  await resizePage(app, 780, 540);
  await waitForFooter(app, `${HOST} was removed from site`);

  // Join: the helper crashes after the phrase with 82 lines on standard error.
  await page.locator("footer").getByRole("button", { name: "join site" }).click();
  const joinDialog = page.getByTestId("join-site-dialog");
  await joinDialog.getByTestId("join-error").waitFor({ timeout: 45_000 });
  const joined = await failureLayout(app, "join-site-dialog", "join-error-text");
  assert.equal(joined.lines, 82);
  assert.ok(joined.boxHeight <= 200, `the box is ${joined.boxHeight} px high`);
  assert.deepEqual([joined.scrolledToEnd, joined.buttonsInView, joined.titleInView], [true, true, true]);
  await app.screenshot("join-traceback-780x540.png");
  await joinDialog.getByRole("button", { name: "close", exact: true }).click();
  await joinDialog.waitFor({ state: "detached" });

  // Joined for real, then the leave crashes the same way.
  await sim("helper", root, "fast");
  await page.locator("footer").getByRole("button", { name: "join site" }).click();
  await joinDialog.getByTestId("join-status").filter({ hasText: /^paired/ }).waitFor({ timeout: 45_000 });
  await joinDialog.getByRole("button", { name: "close", exact: true }).click();
  await waitForFooter(app, `${HOST} is connected to Riverside Showroom`);
  await sim("helper", root, "fast", "traceback");
  await page.getByTestId("app-menu-trigger").click();
  await page.getByTestId("menu-leave-site").click();
  const leave = page.getByTestId("leave-site-dialog");
  await leave.getByTestId("leave-confirm").click();
  await leave.getByTestId("leave-error").waitFor({ timeout: 45_000 });
  const left = await failureLayout(app, "leave-site-dialog", "leave-error-text");
  assert.equal(left.lines, 82);
  assert.ok(left.boxHeight <= 200, `the box is ${left.boxHeight} px high`);
  assert.deepEqual([left.scrolledToEnd, left.buttonsInView, left.titleInView], [true, true, true]);
  await app.screenshot("leave-traceback-780x540.png");
  await leave.getByRole("button", { name: "close", exact: true }).click();
  await leave.waitFor({ state: "detached" });
});

test("a leave whose helper never answers offers stop waiting after a minute, then starts the service again", { timeout: TEST_TIMEOUT }, async (t) => {
  const { root, start } = await session(t, { helper: ["fast", "hang"] });
  const app = await start();
  const page = app.page;
  await waitForFooter(app, `${HOST} is connected to Riverside Showroom`);
  // The page's clock runs on, and runFor moves it ahead.
  await page.clock.install();

  await page.getByTestId("app-menu-trigger").click();
  await page.getByTestId("menu-leave-site").click();
  const leave = page.getByTestId("leave-site-dialog");
  await leave.getByTestId("leave-confirm").click();
  const pid = await waitFor(async () => (await loggedPids(root, "leave")).at(-1), { what: "the leave helper" });
  await leave.getByTestId("leave-status").filter({ hasText: "removing this machine from Riverside Showroom" }).waitFor();
  assert.equal(await leave.getByRole("button", { name: "close", exact: true }).isDisabled(), true);

  // The hung helper took the service down with it. The agent applies the switch before the
  // page's clock moves: applied later, it would stop again the start the page asks for below.
  await switchScenario(root, "stopped");
  assert.equal(await managerState(root), "stopped");

  // 50 s after the helper's last line (and the few real seconds since) it is still waited for.
  await page.clock.runFor(50_000);
  await settled(app);
  assert.equal(await leave.getByTestId("leave-stop-waiting").count(), 0, "not before a minute of silence");
  await page.clock.runFor(10_000);
  await leave.getByTestId("leave-stop-waiting").filter({ hasText: "stop waiting" }).click();

  await waitFor(async () => !(await alive(pid)), { what: "the cancelled helper to end" });
  // The page's clock runs at the real pace from here: the service's start again takes the
  // simulated agent real seconds, which a clock moved ahead would count as its patience used up.
  await waitFor(async () => (await leave.getByTestId("leave-error").count()) > 0, { what: "the leave to end", timeout: 90_000 });
  await leave.getByTestId("leave-error-text").filter({ hasText: "stopped waiting for the leave helper" }).waitFor();
  await leave.getByText("the quarvel service was started again.", { exact: false }).waitFor();
  assert.equal(await managerState(root), "running");
  await app.screenshot("leave-stopped-waiting.png");
  await leave.getByRole("button", { name: "close", exact: true }).click();
  await leave.waitFor({ state: "detached" });
});
