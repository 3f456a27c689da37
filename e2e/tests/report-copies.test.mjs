// A report whose staged files a backup or sync tool replaces by copies (each copied to a new name
// and moved back over its own) while its helper sends: the helper reads its files by name, so
// neither a start after kill -9 nor the program's looks every 2 s may remove a name the report
// lists until that helper has ended. The report then goes out with its files; a report that
// fails leaves them to the next look, as before.
import { test } from "node:test";
import assert from "node:assert/strict";
import { copyFile, readdir, readFile, rename, stat } from "node:fs/promises";
import { join } from "node:path";
import { alive, exists, initAgentRoot, loggedPids, readText, sim, sleep, startSession, waitFor, waitForExit } from "../harness/index.mjs";

const TEST_TIMEOUT = 180_000;
// Two 1 x 1 PNGs of different bytes.
const PNG = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==",
  "base64",
);
const OTHER_PNG = Buffer.concat([PNG, Buffer.from("second")]);

/** Copies each staged file to a new name and moves the copy back over its own name. */
async function replaceByCopies(staging, ids) {
  for (const id of ids) {
    const before = (await stat(join(staging, id))).ino;
    await copyFile(join(staging, id), join(staging, `${id}.sync-tmp`));
    await rename(join(staging, `${id}.sync-tmp`), join(staging, id));
    assert.notEqual((await stat(join(staging, id))).ino, before, "the name leads to a new file");
  }
}

const records = async (root) => (await readdir(join(root, "ipc"))).filter((n) => /^issue-report-\d+-\d+\.json$/.test(n));

const ROUNDS = [
  { what: "copies moved over the names before the start, the report sent", copiesBeforeStart: true, sends: true },
  { what: "copies moved over the names after the start, the report sent", copiesBeforeStart: false, sends: true },
  { what: "copies moved over the names before the start, the send failing", copiesBeforeStart: true, sends: false },
];

for (const round of ROUNDS) {
  test(`a report's files replaced by copies while its helper sends stay until it has ended: ${round.what}`, { timeout: TEST_TIMEOUT }, async (t) => {
    const { folders, start } = await startSession(t, (f) => initAgentRoot(f.root));
    const { root } = folders;
    const staging = join(root, "ipc", "issue-attachments");
    await sim("helper", root, "fast", "hang");
    const first = await start({ args: ["--tray"] });

    const shot = await first.invoke("stage_issue_screenshot", undefined, { body: PNG });
    const other = await first.invoke("stage_issue_screenshot", undefined, { body: OTHER_PNG });
    await first.invoke("stage_issue_screenshot", undefined, { body: PNG });  // never sent
    const sent = [shot.id, other.id];
    const payload = { category: "bug", description: "copied while sent", attachLogs: false, screenshots: sent, videos: [] };
    await first.invoke("agent_cli_start", { mode: "report-issue", payload, server: null });
    await waitFor(async () => (await readText(join(root, "logs", "configure_site.log"))).includes("status: sending the report"), {
      what: "the helper to be sending",
    });
    const [helper] = await loggedPids(root, "report-issue");
    t.after(() => {
      try {
        process.kill(helper, "SIGKILL");
      } catch {}
    });

    if (round.copiesBeforeStart) await replaceByCopies(staging, sent);
    first.signal("SIGKILL");
    await waitForExit(first.process, 10_000);
    assert.ok(await alive(helper), "the helper outlives the program");

    const second = await start({ args: ["--tray"] });
    await waitFor(async () => /removed \d+ staged issue attachments/.test(await second.logText()), { what: "the start's clear" });
    const log = await second.logText();
    assert.match(log, /removed 1 staged issue attachments left from an earlier run/);
    assert.match(log, /keeping 2 staged issue attachments while a report of an earlier run may still be sending them/);
    if (!round.copiesBeforeStart) await replaceByCopies(staging, sent);
    // The program looks again every 2 s: two looks and more while the helper still sends.
    await sleep(5_000);
    assert.deepEqual((await readdir(staging)).sort(), [...sent].sort(), "nothing the report lists has gone");
    assert.ok(await alive(helper));

    const issues = join(root, "logs", "issues");
    if (round.sends) {
      await sim("helper", root, "fast");
      await waitFor(async () => !(await alive(helper)), { what: "the helper to end", timeout: 30_000 });
      const [issue] = (await readdir(issues)).filter((n) => /^issue-\d+$/.test(n));
      assert.deepEqual((await readdir(join(issues, issue))).sort(), [...sent].sort(), "the report went out with its files");
      assert.deepEqual(await readFile(join(issues, issue, shot.id)), PNG);
      assert.deepEqual(await readFile(join(issues, issue, other.id)), OTHER_PNG);
      assert.deepEqual(JSON.parse(await readFile(join(issues, `${issue}.json`), "utf8")).screenshotsAttached, sent);
      assert.deepEqual(await readdir(staging), []);
    } else {
      // The send fails: the files stay staged until the helper has ended, then the next look removes them.
      await sim("helper", root, "fast", "error");
      await waitFor(async () => !(await alive(helper)), { what: "the helper to end", timeout: 30_000 });
      assert.equal(await exists(issues), false, "no issue was sent");
      await waitFor(async () => (await readdir(staging)).length === 0, { what: "the unsent attachments to go", timeout: 15_000 });
      assert.match(await second.logText(), /removed 2 staged issue attachments left from an earlier run/);
    }
    assert.ok(second.isRunning());
    // The record of the names keeps nothing once its helper has ended: the program's next look
    // at the names, or else the next start, removes it.
    second.signal("SIGKILL");
    await waitForExit(second.process, 10_000);
    const third = await start({ args: ["--tray"] });
    await waitFor(async () => (await records(root)).length === 0, { what: "the record of the report to go", timeout: 15_000 });
    assert.ok(third.isRunning());
  });
}
