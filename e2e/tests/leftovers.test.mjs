// A write killed half-way leaves its temporary file; the next start removes it.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readdir, stat } from "node:fs/promises";
import { join } from "node:path";
import { initAgentRoot, startSession, waitFor, waitForExit } from "../harness/index.mjs";

const TEST_TIMEOUT = 180_000;
const partials = async (folder) => (await readdir(folder)).filter((n) => /^config\.json\.\d+\.\d+\.tmp$/.test(n));

test("a kill -9 during a config write leaves a partial file that the next start removes", { timeout: TEST_TIMEOUT }, async (t) => {
  const { folders, start } = await startSession(t, (f) => initAgentRoot(f.root));
  const config = join(folders.root, "config");
  const first = await start({ args: ["--tray"] });

  // A large document takes long enough to write that the kill lands while it is written.
  await first.page.evaluate(() => {
    const processes = Array.from({ length: 40_000 }, (_, i) => ({ id: `p${i}`, name: "x".repeat(500) }));
    window.__write = window.__QUARVEL_IPC__.invoke("write_quarvel_json", { path: "config/config.json", json: { processes } });
  });
  const partial = await waitFor(async () => (await partials(config))[0], { interval: 1, what: "the temporary file of the write" });
  first.signal("SIGKILL");
  await waitForExit(first.process, 10_000);
  assert.ok((await stat(join(config, partial))).isFile(), "the killed write left its temporary file");

  const second = await start({ args: ["--tray"] });
  await waitFor(async () => (await partials(config)).length === 0, { what: "the partial file to go", timeout: 10_000 });
  assert.match(await second.logText(), new RegExp(`removed .*${partial.replaceAll(".", "\\.")}, left by a write that did not end`));
  assert.deepEqual(Object.keys(await second.invoke("read_quarvel_json", { path: "config/config.json" })).length > 0, true);
});
