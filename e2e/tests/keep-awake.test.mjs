// The keep-awake holder over the recording power stand-in (QUARVEL_POWER=sim:<folder>): while
// the agent wants the screens awake the program holds the execution state and turns off a
// configured screensaver; when the agent's status goes stale it lets go and turns the saver
// back on; and an exit during a hold (SIGTERM here, the tray's "exit" in tray.test.mjs) puts
// the saver back as the user had it.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdir, rm, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { exists, initAgentRoot, readText, startAgent, startSession, switchScenario, waitFor } from "../harness/index.mjs";

const TEST_TIMEOUT = 120_000;

const HOLD = "0x80000003";
const RELEASE = "0x80000000";

/** A stand-in folder with a configured screensaver that is on. */
async function powerFolder(base) {
  const folder = join(base, "power");
  await mkdir(folder, { recursive: true });
  await writeFile(join(folder, "desktop.json"), JSON.stringify({ "SCRNSAVE.EXE": "C:\\Windows\\system32\\ribbons.scr", ScreenSaveActive: "1" }));
  await writeFile(join(folder, "screensaver_active"), "1");
  return folder;
}

const calls = async (folder) =>
  (await exists(join(folder, "journal.jsonl")))
    ? (await readText(join(folder, "journal.jsonl"))).split("\n").filter(Boolean).map((l) => JSON.parse(l))
    : [];
const states = async (folder) =>
  (await calls(folder)).filter((c) => c.call === "set_thread_execution_state").map((c) => c.flags);
const saverFlag = async (folder) => (await readText(join(folder, "screensaver_active"))).trim();
async function report(root) {
  try {
    return JSON.parse(await readText(join(root, "ipc", "keep_awake.json")));
  } catch {
    return null;
  }
}

async function waitForHold(folder, root) {
  await waitFor(async () => (await states(folder)).at(-1) === HOLD, { what: "the execution state held" });
  await waitFor(async () => (await saverFlag(folder)) === "0", { what: "the screensaver turned off" });
  await waitFor(async () => (await report(root))?.held === true, { what: "the report to say held" });
  const held = await report(root);
  assert.equal(held.how, "execution_state");
  assert.equal(held.reason, null);
}

test("the holder follows the agent and an exit during a hold restores the screensaver", { timeout: TEST_TIMEOUT }, async (t) => {
  const { folders, start } = await startSession(t, (f) => initAgentRoot(f.root));
  await startAgent(t, folders.root, { scenario: "normal" });
  const power = await powerFolder(folders.base);
  const app = await start({ args: ["--tray"], env: { QUARVEL_POWER: `sim:${power}` } });

  await t.test("normal: held, the saver off, the report says held", async () => {
    await waitForHold(power, folders.root);
  });

  await t.test("stale: released, the saver back on, the report says not wanted", async () => {
    await switchScenario(folders.root, "stale");
    await waitFor(async () => (await states(power)).at(-1) === RELEASE, { what: "the execution state released" });
    await waitFor(async () => (await saverFlag(power)) === "1", { what: "the screensaver turned back on" });
    await waitFor(async () => (await report(folders.root))?.reason === "not_wanted", { what: "the report to say not wanted" });
    assert.equal((await report(folders.root)).held, false);
  });

  await t.test("a report that could not be written is written on the next pass, not a minute later", async () => {
    await switchScenario(folders.root, "normal");
    await waitForHold(power, folders.root);
    // The release happens while the report cannot be written.
    await rm(join(folders.root, "ipc"), { recursive: true, force: true });
    await writeFile(join(folders.root, "ipc"), "a file where the folder belongs");
    const releases = (await states(power)).filter((s) => s === RELEASE).length;
    await switchScenario(folders.root, "stale");
    await waitFor(async () => (await states(power)).filter((s) => s === RELEASE).length > releases, {
      what: "the execution state released",
    });
    await rm(join(folders.root, "ipc"));
    await waitFor(async () => (await report(folders.root))?.held === false, {
      timeout: 12_000,
      what: "the report to say not held within two passes",
    });
  });

  await t.test("SIGTERM during a hold lets go and turns the saver back on", async () => {
    await switchScenario(folders.root, "normal");
    await waitForHold(power, folders.root);
    app.signal("SIGTERM");
    await app.waitForExit(30_000);
    assert.equal(await saverFlag(power), "1");
    assert.equal((await states(power)).at(-1), RELEASE);
  });
});
