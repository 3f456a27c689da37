// A link planted in the data root (its `tmp` folder pointing outside) leads no write of the
// program out of the root.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdir, readdir, rm, symlink } from "node:fs/promises";
import { join } from "node:path";
import { initAgentRoot, startSession } from "../harness/index.mjs";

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
  assert.match(report.error, /could not write .*quarvel-feedback-report-issue/);
  // The page's own reads and writes through the link are refused as before.
  assert.equal((await app.invokeResult("write_quarvel_json", { path: "tmp/x.json", json: {} })).ok, false);
  assert.deepEqual(await readdir(outside), []);
  assert.ok(app.isRunning());
});
