// The hidden console is hidden to the page: started for the tray and closed to the tray it
// reports "hidden", stays loaded and keeps handling host events; shown again it reports
// "visible" with current content and without a reload. The page is read over a bare
// DevTools session (Playwright's session would keep it visible).
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFile, rename, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { initAgentRoot, startSession, waitFor } from "../harness/index.mjs";
import { detachToRawPage } from "../harness/rawpage.mjs";

const TEST_TIMEOUT = 240_000;

const visibility = (page) => page.evaluate(() => document.visibilityState);
const waitForVisibility = (page, state) =>
  waitFor(async () => (await visibility(page)) === state, { what: `the page to report ${state}` });

/** The names of the listed processes, in screen order. */
const listedNames = (page) =>
  page.evaluate(() => [...document.querySelectorAll('[data-testid="process-row"]')].map((e) => e.textContent.trim()));

/** Starts collecting the second starts the page hears of. */
const listenForSecondStarts = (page) =>
  page.evaluate(() => {
    const ipc = window.__QUARVEL_IPC__;
    window.__secondStarts = [];
    const handler = ipc.transformCallback((message) => window.__secondStarts.push(message.payload));
    return ipc.invoke("plugin:event|listen", { event: "quarvel://second-instance", handler });
  });
const secondStarts = (page) => page.evaluate(() => window.__secondStarts);

test("hidden while in the tray, current and visible when shown", { timeout: TEST_TIMEOUT }, async (t) => {
  const { folders, start } = await startSession(t, (f) => initAgentRoot(f.root));
  const app = await start({ args: ["--tray"] });
  const page = await detachToRawPage(app);
  t.after(() => page.close());

  await t.test("started for the tray, the loaded page reports hidden", async () => {
    await waitFor(async () => (await listedNames(page)).length > 0, { what: "the process list" });
    assert.equal(await app.isMapped(), false);
    assert.equal(await visibility(page), "hidden");
  });

  await t.test("a second start with --tray reaches the hidden page's listener", async () => {
    await listenForSecondStarts(page);
    const second = await app.secondStart({ args: ["--tray"], cwd: folders.home });
    assert.equal(second.code, 0);
    const [payload] = await waitFor(async () => {
      const heard = await secondStarts(page);
      return heard.length > 0 && heard;
    }, { what: "the second start in the page" });
    assert.equal(payload.argv.at(-1), "--tray");
    assert.equal(payload.cwd, folders.home);
    assert.equal(await visibility(page), "hidden");
  });

  await t.test("a config change made while hidden shows at once when a second start shows the window", async () => {
    await page.evaluate(() => (window.__sameDocument = true));
    const configPath = join(folders.root, "config", "config.json");
    const text = await readFile(configPath, "utf8");
    await writeFile(`${configPath}.e2e`, text.replace('"name": "Signage Player"', '"name": "Signage Player Renamed"'));
    await rename(`${configPath}.e2e`, configPath);
    await waitFor(async () => (await listedNames(page)).includes("Signage Player Renamed"), {
      what: "the renamed process in the hidden page",
    });

    const second = await app.secondStart();
    assert.equal(second.code, 0);
    await app.waitForMapped(true);
    await waitForVisibility(page, "visible");
    assert.ok((await listedNames(page)).includes("Signage Player Renamed"));
    assert.equal(await page.evaluate(() => window.__sameDocument === true), true, "the page was not reloaded");
    assert.equal((await secondStarts(page)).length, 2);
  });

  await t.test("closed to the tray, the page reports hidden again and still hears second starts", async () => {
    await app.wmClose();
    await app.waitForMapped(false);
    await waitForVisibility(page, "hidden");
    const second = await app.secondStart({ args: ["--tray"] });
    assert.equal(second.code, 0);
    await waitFor(async () => (await secondStarts(page)).length === 3, { what: "the third second start in the page" });
    assert.equal(await visibility(page), "hidden");
    assert.equal(await page.evaluate(() => window.__sameDocument === true), true);
  });
});
