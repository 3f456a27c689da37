// The file watchers, end to end: changes of the agent's files under the data root reach the
// page as quarvel://file-changed events, collected over a quiet period of 120 ms.
import { test } from "node:test";
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { rename, stat, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { sleep, waitFor, startForTest, whileStopped } from "../harness/index.mjs";

const TEST_TIMEOUT = 180_000;
const FILE_CHANGED = "quarvel://file-changed";
const QUIET_MS = 120;
/** Rounds of a burst of writes tried for one whose writes all came within the quiet period. */
const ROUNDS = 5;

const start = startForTest;

/** The file-changed payloads collected since `from` (an index into the collected list). */
const payloads = async (app, from = 0) => (await app.events(FILE_CHANGED)).slice(from).map((m) => m.payload);

/**
 * Waits until `count` payloads have arrived after `from`, then makes sure no more come for
 * them: it changes `marker` (a watched file the writes did not touch) and waits for that
 * change's event. The watcher reads changes in order, so whatever the earlier writes still
 * cause is sent no later than the marker's flush. Returns the payloads other than the marker's.
 */
async function settledPayloads(app, from, count, marker) {
  await waitFor(async () => (await payloads(app, from)).length >= count, {
    timeout: 30_000,
    what: `${count} file-changed event(s)`,
  });
  // Written aside and renamed into place: one change, however slow the machine.
  await writeFile(`${marker.path}.marker`, JSON.stringify({ marker: Date.now() }));
  await rename(`${marker.path}.marker`, marker.path);
  await waitFor(async () => (await payloads(app, from)).some((p) => p.file === marker.file), {
    timeout: 30_000,
    what: `the marker's change of ${marker.file}`,
  });
  return (await payloads(app, from)).filter((p) => p.file !== marker.file);
}

test("changes of the watched files reach the page after a quiet period", { timeout: TEST_TIMEOUT }, async (t) => {
  const app = await start(t, { args: ["--tray"] });
  const { root } = app.folders;
  const config = join(root, "config", "config.json");
  const status = join(root, "tmp", "service_status.json");
  const states = join(root, "tmp", "app_states.json");
  const marker = {
    config: { file: "config", path: config },
    status: { file: "service_status", path: status },
  };

  // The watcher creates the missing folders it watches at start-up.
  await waitFor(async () => (await stat(join(root, "config"))).isDirectory(), { what: "the config folder" });
  await waitFor(async () => (await stat(join(root, "tmp"))).isDirectory(), { what: "the tmp folder" });
  await app.listen(FILE_CHANGED);

  await t.test("one write of config.json gives exactly one event", async () => {
    const from = (await app.events(FILE_CHANGED)).length;
    const wrote = Date.now();
    // In one go, as a program writes a file: its opening, writing and closing are one change.
    writeFileSync(config, '{"machine": "e2e"}');
    const got = await settledPayloads(app, from, 1, marker.status);
    assert.equal(got.length, 1, JSON.stringify(got));
    const [event] = got;
    assert.deepEqual(Object.keys(event), ["file", "path", "at"]);
    assert.equal(event.file, "config");
    assert.equal(event.path, config);
    assert.equal(Number.isInteger(event.at), true);
    t.diagnostic(`the event's flush came ${event.at - wrote} ms after the write began`);
    assert.ok(event.at - wrote >= QUIET_MS - 1, `flushed ${event.at - wrote} ms after the write`);
  });

  await t.test("the program's own guarded write counts once", async () => {
    const from = (await app.events(FILE_CHANGED)).length;
    await app.invoke("write_quarvel_json", { path: "config/config.json", json: { machine: "guarded" } });
    const got = await settledPayloads(app, from, 1, marker.status);
    assert.deepEqual(got.map((p) => p.file), ["config"]);
  });

  await t.test("writes of two files together give one flush, config first, with one time", async () => {
    const from = (await app.events(FILE_CHANGED)).length;
    // Both changes wait for the watcher at once, however long the machine takes between them.
    await whileStopped(app.pid, async () => {
      // The service status first: the flush sends in its own order, not the writes'.
      await writeFile(status, '{"service": {"running": true}}');
      await writeFile(config, '{"machine": "both"}');
    });
    const got = await settledPayloads(app, from, 2, { file: "app_states", path: states });
    assert.deepEqual(got.map((p) => p.file), ["config", "service_status"]);
    assert.deepEqual(got.map((p) => p.path), [config, status]);
    assert.equal(got[0].at, got[1].at, "one flush, one time");
  });

  await t.test("a file written every 50 ms is reported once, after the last write", async (t) => {
    const gaps = [];
    for (let round = 1; round <= ROUNDS; round += 1) {
      const from = (await app.events(FILE_CHANGED)).length;
      const times = [];
      for (let i = 0; i < 10; i += 1) {
        writeFileSync(states, JSON.stringify({ round, tick: i }));
        times.push(Date.now());
        await sleep(50);
      }
      const last = times.at(-1);
      const widestGap = Math.max(...times.slice(1).map((time, i) => time - times[i]));
      const got = await settledPayloads(app, from, 1, marker.config);
      assert.ok(got.every((p) => p.file === "app_states" && p.path === states), JSON.stringify(got));
      assert.ok(got.at(-1).at >= last + QUIET_MS - 1, `flushed ${got.at(-1).at - last} ms after the last write`);
      // Writes that came further apart than the quiet period may rightly be reported twice:
      // such a round shows nothing, and another is made.
      if (widestGap < QUIET_MS - 20) {
        assert.equal(got.length, 1, JSON.stringify(got));
        return;
      }
      gaps.push(widestGap);
      t.diagnostic(`round ${round}: writes up to ${widestGap} ms apart, ${got.length} event(s)`);
    }
    assert.fail(
      `the machine is too busy for this test: in each of ${ROUNDS} rounds two writes meant 50 ms apart ` +
        `came more than ${QUIET_MS - 20} ms apart (widest gaps ${gaps.join(", ")} ms)`,
    );
  });

  await t.test("other files in the watched folders send nothing", async () => {
    const from = (await app.events(FILE_CHANGED)).length;
    await writeFile(join(root, "tmp", "other.json"), "{}");
    await writeFile(join(root, "config", "config.json.bak"), "{}");
    assert.deepEqual(await settledPayloads(app, from, 0, marker.status), []);
  });
});
