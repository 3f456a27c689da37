// The agent's helper run from the page: the simulated helper's lines and its end reach the
// page as quarvel://agent-cli events; a cancel, or the program's end, ends a long run.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readdir, readFile } from "node:fs/promises";
import { join } from "node:path";
import { initAgentRoot, sim, startSession, waitFor } from "../harness/index.mjs";

const TEST_TIMEOUT = 180_000;
const EVENT = "quarvel://agent-cli";

const setHelper = (root, ...words) => sim("helper", root, ...words);

/** Pids of the helper processes running the data root's script. */
async function helperPids(root) {
  const script = join(root, "agent", "src", "configure_site.py");
  const pids = [];
  for (const name of await readdir("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const argv = (await readFile(`/proc/${name}/cmdline`, "utf8")).split("\0");
      const state = (await readFile(`/proc/${name}/stat`, "utf8")).split(") ")[1]?.[0];
      if (argv.includes(script) && state !== "Z") pids.push(Number(name));
    } catch {
      // ended meanwhile
    }
  }
  return pids;
}

/** The payloads of one run collected in the page so far. */
const runEvents = async (app, run) => (await app.events(EVENT)).map((m) => m.payload).filter((p) => p.run === run);

const waitForExitEvent = (app, run) =>
  app.waitForEvent(EVENT, (m) => m.payload.run === run && m.payload.stream === "exit", { timeout: 60_000 });

test("the page runs the agent's helper and follows it to its end", { timeout: TEST_TIMEOUT }, async (t) => {
  const { folders, start } = await startSession(t, (f) => initAgentRoot(f.root, { scenario: "normal" }));
  const root = folders.root;
  await setHelper(root, "fast");
  const app = await start({ args: ["--tray"] });
  await app.listen(EVENT);

  await t.test("a join prints its progress and ends with code 0, the exit last", async () => {
    const run = await app.invoke("agent_cli_start", { mode: "join", payload: null, server: "dev" });
    assert.equal(run, "join-0");
    await waitForExitEvent(app, run);
    const events = await runEvents(app, run);
    assert.deepEqual(Object.keys(events[0]), ["run", "stream", "line", "code"]);
    const last = events.at(-1);
    assert.deepEqual(last, { run, stream: "exit", line: null, code: 0 });
    const lines = events.filter((e) => e.stream === "stdout").map((e) => e.line);
    assert.ok(lines.every((line) => typeof line === "string" && line.length > 0));
    const progress = lines.filter((line) => line.startsWith("{")).map((line) => JSON.parse(line));
    const names = progress.map((p) => p.event);
    const phrase = names.indexOf("phrase");
    assert.ok(phrase >= 0 && phrase < names.indexOf("authorized"), names.join(","));
    assert.match(progress[phrase].value.pairingUrl, /dev\.quarvel\.example/);
    assert.ok(events.slice(0, -1).every((e) => e.code === null));
  });

  await t.test("refusals reach the page with their text and start nothing", async () => {
    const cases = [
      [{ mode: "Join", payload: null, server: null }, "unknown agent mode: Join"],
      [{ mode: "join", payload: null, server: "prod; reboot" }, "unknown server: prod; reboot"],
      [{ mode: "leave", payload: { a: 1 }, server: null }, "the leave mode takes no payload"],
      [{ mode: "report-issue", payload: null, server: null }, "a feedback report needs a payload"],
    ];
    for (const [args, text] of cases) {
      const result = await app.invokeResult("agent_cli_start", args);
      assert.deepEqual(result, { ok: false, error: text });
    }
    assert.deepEqual(await helperPids(root), []);
  });

  await t.test("a cancel ends a long run with code 1; a second cancel finds nothing", async () => {
    await setHelper(root, "hang");
    const run = await app.invoke("agent_cli_start", { mode: "leave", payload: null, server: null });
    await app.waitForEvent(EVENT, (m) => m.payload.run === run && m.payload.stream === "stdout");
    const [pid] = await waitFor(async () => {
      const pids = await helperPids(root);
      return pids.length === 1 && pids;
    }, { what: "the helper process" });
    assert.equal(await app.invoke("agent_cli_cancel", { run }), true);
    const exit = await waitForExitEvent(app, run);
    assert.equal(exit.payload.code, 1);
    await waitFor(async () => !(await helperPids(root)).includes(pid), { what: "the helper to be gone" });
    assert.equal(await app.invoke("agent_cli_cancel", { run }), false);
  });

  await t.test("the program's end takes a running helper with it", async () => {
    const run = await app.invoke("agent_cli_start", { mode: "reboot-now", payload: null, server: null });
    const pids = await waitFor(async () => {
      const found = await helperPids(root);
      return found.length === 1 && found;
    }, { what: "the helper process" });
    assert.ok((await runEvents(app, run)).every((e) => e.stream !== "exit"));
    app.signal("SIGTERM");
    const ended = await app.waitForExit(30_000);
    assert.notEqual(ended, null, "the program ends on SIGTERM");
    await waitFor(async () => (await helperPids(root)).length === 0, { what: "no helper left" });
    assert.ok(pids.length === 1);
  });
});
