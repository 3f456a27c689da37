// Killing and restarting supervised processes from the console, over the simulated agent's
// real processes: the closing window sample, the one that ignores the close request, the
// windowless one, and a stale run-state entry whose PID belongs to another program.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { join } from "node:path";
import { execFile } from "node:child_process";
import { promisify } from "node:util";
import {
  ensureDisplay,
  HostError,
  initAgentRoot,
  isRunning,
  sim,
  startAgent,
  startSession,
  terminate,
  waitFor,
  windowsOf,
} from "../harness/index.mjs";
import { spawnTracked } from "../harness/processes.mjs";

const TEST_TIMEOUT = 300_000;
const run = promisify(execFile);

const readJson = async (path) => {
  try {
    return JSON.parse(await readFile(path, "utf8"));
  } catch {
    return null;
  }
};
const readLines = async (path) => {
  try {
    return (await readFile(path, "utf8")).split("\n").filter(Boolean);
  } catch {
    return [];
  }
};

function world(root) {
  const states = async () => (await readJson(join(root, "tmp", "app_states.json"))) ?? {};
  return {
    states,
    /** The PIDs recorded RUNNING for the process, the agent's own instances only. */
    async running(id, { except = [] } = {}) {
      return Object.entries(await states())
        .filter(([pid, e]) => e.id === id && e.status === "RUNNING" && !except.includes(Number(pid)))
        .map(([pid]) => Number(pid));
    },
    closeRequests: async () =>
      (await readLines(join(root, "tmp", "agent-sim", "close-requests.jsonl"))).map((line) => JSON.parse(line)),
    agentLog: () => readFile(join(root, "logs", "agent.log"), "utf8"),
  };
}

/** The wall-clock time of an agent log line ("2026-12-14 21:12:36,123 INFO ...", local time). */
const logTime = (line) => new Date(line.slice(0, 23).replace(" ", "T").replace(",", ".")).getTime();

async function toast(app, title) {
  const item = app.page.locator("[data-sonner-toast]").filter({ hasText: title });
  await item.first().waitFor({ timeout: 30_000 });
  return (await item.first().textContent()) ?? "";
}

async function confirmDialog(app, text, shot) {
  const dialog = app.page.getByRole("dialog");
  await dialog.getByText(text, { exact: false }).waitFor();
  await app.waitForAnimations();
  await app.screenshot(shot);
  return dialog;
}

const rowOf = (app, id) => app.page.locator(`[data-testid="process-row"][data-process-id="${id}"]`);

async function killFromMenu(app, process) {
  const row = rowOf(app, process.id);
  await waitFor(async () => (await row.getAttribute("data-status")) === "RUNNING", { what: `${process.name} shown running` });
  await row.click({ button: "right" });
  await app.page.getByRole("menuitem", { name: "kill process" }).click();
  return row;
}

test("kill and restart end the real instance, gracefully first, and the agent starts it again", { timeout: TEST_TIMEOUT }, async (t) => {
  const { folders, start } = await startSession(t, (f) => initAgentRoot(f.root));
  const root = folders.root;
  const config = await readJson(join(root, "config", "config.json"));
  const byName = (name) => config.processes.find((p) => p.name === name);
  const signage = byName("Signage Player"); // closes when asked
  const audio = byName("Audio Zones"); // ignores the request
  const sensor = byName("Sensor Bridge"); // has no window
  // The agent's sample programs open their windows on the program's display.
  const display = await ensureDisplay();
  process.env.DISPLAY = display;
  await startAgent(t, root);
  const w = world(root);

  const app = await start();
  await app.waitForMapped(true);
  await app.page.getByTestId("process-list").waitFor();

  /** The one RUNNING instance, with its window shown when it has one. */
  const instance = async (process, { windowed = true, except = [] } = {}) => {
    const [pid] = await waitFor(async () => {
      const pids = await w.running(process.id, { except });
      return pids.length === 1 && pids;
    }, { what: `${process.name} running`, timeout: 30_000 });
    if (windowed) {
      await waitFor(async () => (await windowsOf(display, pid)).some((x) => x.mapped), { what: `the window of ${process.name}` });
    }
    return pid;
  };

  await t.test("kill from the context menu: the window is asked to close and the program exits by itself", async () => {
    const pid = await instance(signage);
    await killFromMenu(app, signage);
    const dialog = await confirmDialog(
      app,
      "kill Signage Player? it will be terminated, and because its launch mode is not off the service will start it again within a few seconds.",
      "kill-confirmation.png",
    );
    await dialog.getByRole("button", { name: "kill" }).click();

    const text = await toast(app, "Signage Player was killed");
    assert.match(text, new RegExp(`pid ${pid} — the service will start it again`));
    const requests = await w.closeRequests();
    assert.ok(requests.some((r) => r.pid === pid && r.action === "closed"), JSON.stringify(requests));
    await waitFor(async () => (await w.agentLog()).includes(`Signage Player (pid ${pid}) ended with code 0`), { what: "the exit in the agent's log" });
    await waitFor(async () => {
      const entry = (await w.states())[String(pid)];
      return entry?.status === "KILLED" && entry.id === signage.id;
    }, { what: "the KILLED entry" });
    const next = await instance(signage, { except: [pid] });
    assert.notEqual(next, pid);
  });

  await t.test("kill of a program that ignores the close request: killed after the grace period", async () => {
    const pid = await instance(audio);
    await killFromMenu(app, audio);
    const dialog = await confirmDialog(app, "kill Audio Zones?", "kill-confirmation-ignoring.png");
    const confirmedAt = Date.now();
    await dialog.getByRole("button", { name: "kill" }).click();

    const text = await toast(app, "Audio Zones was killed");
    assert.match(text, new RegExp(`pid ${pid} —`));
    const asked = (await w.closeRequests()).find((r) => r.pid === pid);
    assert.equal(asked?.action, "ignored");
    const line = await waitFor(async () =>
      (await w.agentLog()).split("\n").find((l) => l.includes(`Audio Zones (pid ${pid}) ended with signal 9`)),
      { what: "the kill in the agent's log" },
    );
    // Asked at once, killed only once the 5 s grace period had passed.
    assert.ok(asked.time * 1000 >= confirmedAt - 1000 && asked.time * 1000 < confirmedAt + 5000, `asked at ${asked.time}`);
    assert.ok(logTime(line) - confirmedAt >= 5000, `${line} vs confirmed at ${confirmedAt}`);
    await waitFor(async () => (await w.states())[String(pid)]?.status === "KILLED", { what: "the KILLED entry" });
  });

  await t.test("restart from the details: the entry goes RESTARTING and the program comes back under a new pid", async () => {
    const pid = await instance(sensor, { windowed: false });
    await rowOf(app, sensor.id).click();
    await app.page.getByTestId("detail-header").waitFor();
    await waitFor(async () => (await app.page.getByRole("button", { name: "restart process" }).getAttribute("aria-disabled")) === null, {
      what: "restart enabled",
    });
    await app.page.getByRole("button", { name: "restart process" }).click();
    const dialog = await confirmDialog(
      app,
      "restart Sensor Bridge? this will briefly stop the process before the service relaunches it.",
      "restart-confirmation.png",
    );
    await dialog.getByRole("button", { name: "restart" }).click();

    const text = await toast(app, "Sensor Bridge was stopped");
    assert.match(text, new RegExp(`pid ${pid} — the service relaunches it within a few seconds`));
    await waitFor(async () => (await w.agentLog()).includes(`Sensor Bridge (pid ${pid}) ended with signal 9 — RESTARTING`), {
      what: "the restart in the agent's log",
    });
    const next = await instance(sensor, { windowed: false, except: [pid] });
    assert.notEqual(next, pid);
  });

  await t.test("a stale entry under another program's pid: that program is refused and left alone", async () => {
    const real = await instance(signage);
    const foreign = spawnTracked("sleep", ["600"], { stdio: "ignore" });
    t.after(() => terminate(foreign));
    await sim("stale", root, String(foreign.pid), "--process", "Signage Player");
    await waitFor(async () => (await w.states())[String(foreign.pid)]?.status === "RUNNING", { what: "the stale entry" });

    const refused = await app.invoke("terminate_pid", { pid: foreign.pid, expectedExe: signage.exe_path }).catch((e) => e);
    assert.ok(refused instanceof HostError, String(refused));
    assert.match(refused.message, new RegExp(`^pid ${foreign.pid} is running /\\S*sleep, not ${signage.exe_path} — refusing to terminate it$`));
    assert.ok(isRunning(foreign));

    await killFromMenu(app, signage);
    const dialog = await confirmDialog(app, "kill Signage Player?", "kill-confirmation-stale.png");
    await dialog.getByRole("button", { name: "kill" }).click();
    await waitFor(async () => (await app.page.locator("[data-sonner-toast]").filter({ hasText: `pid ${real}` }).count()) > 0, {
      what: `the toast naming pid ${real}`,
    });
    await waitFor(async () => (await w.states())[String(real)]?.status === "KILLED", { what: "the real instance KILLED" });
    assert.ok(isRunning(foreign), "the foreign program still runs");
    assert.equal((await w.states())[String(foreign.pid)]?.status, "RUNNING");
  });
});
