// What a run killed half-way leaves: a write's temporary file, which the next start removes when
// it is the program's own and its writer has ended, and a report its helper is still sending.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { lstat, mkdir, readdir, readFile, rename, rm, stat, symlink, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { promisify } from "node:util";
import { alive, exists, initAgentRoot, loggedPids, readText, sim, startSession, waitFor, waitForExit } from "../harness/index.mjs";

const TEST_TIMEOUT = 180_000;
const run = promisify(execFile);
// A 1 x 1 PNG.
const PNG = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==",
  "base64",
);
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

/** A process id that no process has now: above the system's limit when it leaves room, else one not in use. */
async function deadPid() {
  const max = Number((await readFile("/proc/sys/kernel/pid_max", "utf8")).trim());
  if (max < 4_000_000) return max + 1000 + Math.floor(Math.random() * 1000);
  for (;;) {
    const pid = 1000 + Math.floor(Math.random() * (max - 1000));
    if (!(await exists(`/proc/${pid}`))) return pid;
  }
}

test("a start removes only its own writers' dead temporaries, in its own folders, through no link", { timeout: TEST_TIMEOUT }, async (t) => {
  const dead = await deadPid();
  const live = process.pid;
  const outside = [];
  const { folders, start } = await startSession(t, async (f) => {
    await initAgentRoot(f.root);
    outside.push(join(f.base, "outside"));
    await mkdir(outside[0]);
    await writeFile(join(outside[0], "precious"), "the user's");
  });
  const { root, config } = folders;
  const app = join(config, "app.quarvel.desktop");
  const autostart = join(config, "autostart");
  for (const folder of [join(root, "config"), join(root, "tmp"), app, autostart]) await mkdir(folder, { recursive: true });
  // ROOT/ipc leads outside: nothing there is looked at, names of ours included.
  await rm(join(root, "ipc"), { recursive: true, force: true });
  await symlink(outside[0], join(root, "ipc"));

  const gone = [
    join(root, "config", `config.json.${dead}.0.tmp`),
    join(root, "config", `config.json.${dead}.7.tmp`),
    join(root, "tmp", `tray.pid.${dead}.tmp`),
    join(root, "tmp", `restart.flag.${dead}.2.tmp`),
    join(root, "tmp", `quarvel-feedback-report-issue-0.json.${dead}.tmp`),
    join(app, `layout.${dead}.tmp`),
    join(autostart, `Quarvel.desktop.${dead}.1.tmp`),
  ];
  const kept = [
    join(root, "config", `config.json.${live}.0.tmp`), // a live writer
    join(root, "config", `config.json.${dead}.tmp`),
    join(root, "config", "notes.20240115.tmp"),
    join(root, "config", "config.json.20240115.1.tmp"),
    join(root, "tmp", "report.20240115.tmp"),
    join(root, "tmp", `service_status.json.${dead}.0.tmp`), // the agent's
    join(root, "tmp", `${dead}.json.tmp`),
    join(app, "my-notes.2023.tmp"),
    join(autostart, `other-program.desktop.${dead}.0.tmp`),
    join(outside[0], `keep_awake.json.${dead}.tmp`),
    join(outside[0], `config.json.${dead}.0.tmp`),
    join(outside[0], "precious.99999.tmp"),
  ];
  for (const path of [...gone, ...kept]) await writeFile(path, "partial");
  // Named like ours, but a link and a FIFO.
  const link = join(root, "tmp", `gui.pid.${dead}.tmp`);
  await symlink(join(outside[0], "precious"), link);
  const fifo = join(root, "tmp", `tray.pid.${dead + 1}.tmp`);
  await run("mkfifo", [fifo]);

  const second = await start({ args: ["--tray"] });
  await waitFor(async () => (await Promise.all(gone.map(exists))).every((e) => !e), { what: "our leftovers to go", timeout: 10_000 });
  const log = await second.logText();
  for (const path of gone) assert.ok(log.includes(`removed ${path}, left by a write that did not end`), path);
  for (const path of kept) assert.equal(await readFile(path, "utf8"), "partial", path);
  assert.ok((await lstat(link)).isSymbolicLink());
  assert.ok((await lstat(fifo)).isFIFO());
  assert.equal(await readFile(join(outside[0], "precious"), "utf8"), "the user's");
  assert.equal((log.match(/left by a write that did not end/g) ?? []).length, gone.length);
});

// While the helper of a run killed with -9 sends a report, the report's files are held by the helper
// itself, whatever becomes of a name: the old lock file's deleted or replaced, the staging folder moved
// away and back. The next start removes only what no report sends; once the helper has ended, the
// program's look every 2 s removes what it left.
const SENDING_ROUNDS = [
  {
    what: "the lock file's name deleted",
    change: (root) => rm(join(root, "ipc", "issue-attachments.lock"), { force: true }),
    sends: true,
  },
  {
    what: "another file renamed over the lock file's name",
    change: async (root) => {
      await writeFile(join(root, "ipc", "restored"), "");
      await rename(join(root, "ipc", "restored"), join(root, "ipc", "issue-attachments.lock"));
    },
    sends: true,
  },
  {
    what: "the staging folder moved away and back, and the send failing",
    change: async (root) => {
      const staging = join(root, "ipc", "issue-attachments");
      await rename(staging, `${staging}.away`);
      await rename(`${staging}.away`, staging);
    },
    sends: false,
  },
];

for (const round of SENDING_ROUNDS) {
  test(`a report sent by the helper of a run killed with -9 keeps its attachments: ${round.what}`, { timeout: TEST_TIMEOUT }, async (t) => {
    const { folders, start } = await startSession(t, (f) => initAgentRoot(f.root));
    const { root } = folders;
    const staging = join(root, "ipc", "issue-attachments");
    await sim("helper", root, "fast", "hang");
    const first = await start({ args: ["--tray"] });

    const sent = await first.invoke("stage_issue_screenshot", undefined, { body: PNG });
    const unsent = await first.invoke("stage_issue_screenshot", undefined, { body: PNG });
    const payload = { category: "bug", description: "sent after a crash", attachLogs: false, screenshots: [sent.id], videos: [] };
    await first.invoke("agent_cli_start", { mode: "report-issue", payload, server: null });
    const log = join(root, "logs", "configure_site.log");
    await waitFor(async () => (await readText(log)).includes("status: sending the report"), { what: "the helper to be sending" });
    const [helper] = await loggedPids(root, "report-issue");
    t.after(() => {
      try {
        process.kill(helper, "SIGKILL");
      } catch {}
    });

    first.signal("SIGKILL");
    await waitForExit(first.process, 10_000);
    assert.ok(await alive(helper), "the helper outlives the program");
    await round.change(root);

    const second = await start({ args: ["--tray"] });
    await waitFor(async () => /keeping 1 staged issue attachments while a report of an earlier run may still be sending them/.test(await second.logText()), {
      what: "the start to keep the attachment being sent",
    });
    assert.match(await second.logText(), /removed 1 staged issue attachments left from an earlier run/);
    assert.deepEqual(await readdir(staging), [sent.id], "the start removed only what no report sends");

    const issues = join(root, "logs", "issues");
    if (round.sends) {
      // The helper goes on and sends the report with its file.
      await sim("helper", root, "fast");
      await waitFor(async () => !(await alive(helper)), { what: "the helper to end", timeout: 30_000 });
      const [issue] = (await readdir(issues)).filter((n) => /^issue-\d+$/.test(n));
      assert.deepEqual(await readdir(join(issues, issue)), [sent.id]);
      assert.deepEqual(await readFile(join(issues, issue, sent.id)), PNG);
      assert.deepEqual(JSON.parse(await readFile(join(issues, `${issue}.json`), "utf8")).screenshotsAttached, [sent.id]);
      // Two looks later nothing else has gone, and nothing was left to go.
      await new Promise((resolve) => setTimeout(resolve, 5_000));
      assert.deepEqual(await readdir(staging), []);
      assert.equal((await second.logText()).match(/removed \d+ staged issue attachments/g).length, 1);
    } else {
      // The send fails: the file stays staged until the helper has ended, then goes.
      await sim("helper", root, "fast", "error");
      await waitFor(async () => !(await alive(helper)), { what: "the helper to end", timeout: 30_000 });
      assert.equal(await exists(issues), false, "no issue was sent");
      await waitFor(async () => (await readdir(staging)).length === 0, { what: "the unsent attachment to go", timeout: 15_000 });
      assert.equal((await second.logText()).match(/removed 1 staged issue attachments left from an earlier run/g).length, 2);
    }
    assert.ok(second.isRunning());
  });
}
