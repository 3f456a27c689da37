// Which program a kill may end: only the file the process names (another copy of the same
// file name is not it), a stale PID that cannot be read is passed over, one kill at a time,
// never the program itself or what it started, and a process deleted from the list is left running.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { copyFile, mkdir, readdir, readFile, readlink } from "node:fs/promises";
import { basename, join } from "node:path";
import { promisify } from "node:util";
import {
  agentSim,
  desktopBin,
  ensureDisplay,
  exists,
  HostError,
  initAgentRoot,
  isRunning,
  sim,
  startSession,
  terminate,
  waitFor,
} from "../harness/index.mjs";
import { spawnTracked } from "../harness/processes.mjs";

const TEST_TIMEOUT = 300_000;
const run = promisify(execFile);
const NOBODY = 65534;

const readJson = async (path) => {
  try {
    return JSON.parse(await readFile(path, "utf8"));
  } catch {
    return null;
  }
};

const rowOf = (app, id) => app.page.locator(`[data-testid="process-row"][data-process-id="${id}"]`);

async function openMenu(app, process) {
  const row = rowOf(app, process.id);
  await waitFor(async () => (await row.getAttribute("data-status")) === "RUNNING", { what: `${process.name} shown running` });
  await row.click({ button: "right" });
  return app.page.getByRole("menu");
}

async function kill(app, process) {
  await (await openMenu(app, process)).getByRole("menuitem", { name: "kill process" }).click();
  const dialog = app.page.getByRole("dialog");
  await dialog.getByText(`kill ${process.name}?`, { exact: false }).waitFor();
  await dialog.getByRole("button", { name: "kill" }).click();
}

const toasts = (app, text) => app.page.locator("[data-sonner-toast]").filter({ hasText: text });

/** Keeps the text of every toast the page shows, also of those gone since. */
const recordToasts = (app) =>
  app.page.evaluate(() => {
    window.__toasts = [];
    new MutationObserver(() => {
      for (const toast of document.querySelectorAll("[data-sonner-toast]")) {
        const text = toast.textContent ?? "";
        if (!window.__toasts.includes(text)) window.__toasts.push(text);
      }
    }).observe(document.body, { childList: true, subtree: true, characterData: true });
  });

/** Waits for a toast holding the text; a failure names the toasts shown. */
async function toastWith(app, text) {
  try {
    await toasts(app, text).first().waitFor({ timeout: 30_000 });
  } catch (error) {
    const shown = await app.page.evaluate(() => window.__toasts);
    throw new Error(`no toast with ${JSON.stringify(text)}; shown: ${JSON.stringify(shown)}`, { cause: error });
  }
}

/** Processes whose parent is `pid`. */
async function childrenOf(pid) {
  const out = [];
  for (const name of await readdir("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = await readFile(`/proc/${name}/stat`, "utf8");
      if (Number(stat.split(") ")[1].split(" ")[1]) === pid) out.push(Number(name));
    } catch {
      // ended meanwhile
    }
  }
  return out;
}

test("a kill ends only the process's own program, one kill at a time", { timeout: TEST_TIMEOUT }, async (t) => {
  const { folders, start } = await startSession(t, (f) => initAgentRoot(f.root));
  const root = folders.root;
  const config = await readJson(join(root, "config", "config.json"));
  const byName = (name) => config.processes.find((p) => p.name === name);
  const sensor = byName("Sensor Bridge"); // a copy of sleep, no window
  const audio = byName("Audio Zones"); // ignores the close request: its kill takes the 5 s grace
  const display = await ensureDisplay();
  process.env.DISPLAY = display;
  // Neither the agent nor the program may read other users' processes, as on a desktop
  // user's machine; each may read its own kind.
  const DROP = ["--bounding-set=-sys_ptrace", "--inh-caps=-sys_ptrace"];
  const agent = spawnTracked("/usr/bin/setpriv", [...DROP, "python3", agentSim, "run", root, "--no-start-delay", "--interval", "1"], {
    stdio: "ignore",
    detached: true,
  });
  t.after(() => terminate(agent));
  await waitFor(() => exists(join(root, "tmp", "app_states.json")), { what: "the agent's first run states" });
  const states = async () => (await readJson(join(root, "tmp", "app_states.json"))) ?? {};
  const running = async (p, except = []) =>
    Object.entries(await states())
      .filter(([pid, e]) => e.id === p.id && e.status === "RUNNING" && !except.includes(Number(pid)))
      .map(([pid]) => Number(pid));
  const instance = (p, except = []) =>
    waitFor(async () => {
      const pids = await running(p, except);
      return pids.length === 1 && pids[0];
    }, { what: `${p.name} running`, timeout: 30_000 });
  const stale = async (pid, p) => {
    await sim("stale", root, "--clear");
    await sim("stale", root, String(pid), "--process", p.name);
    await waitFor(async () => (await states())[String(pid)]?.status === "RUNNING", { what: "the stale entry" });
  };

  const app = await start({ program: "/usr/bin/setpriv", args: [...DROP, desktopBin] });
  await app.page.getByTestId("process-list").waitFor();
  await recordToasts(app);

  await t.test("another copy of the same file name under a newer entry is left alone", async () => {
    const otherFolder = join(folders.base, "other copy");
    await mkdir(otherFolder, { recursive: true });
    const copy = join(otherFolder, basename(sensor.exe_path));
    await copyFile(sensor.exe_path, copy);
    await run("chmod", ["755", copy]);
    const other = spawnTracked(copy, ["600"], { stdio: "ignore" });
    t.after(() => terminate(other));
    await waitFor(async () => (await readlink(`/proc/${other.pid}/exe`).catch(() => "")) === copy, { what: "the copy running" });
    await stale(other.pid, sensor);
    const real = await instance(sensor, [other.pid]);

    await kill(app, sensor);
    await toastWith(app, `pid ${real}`);
    assert.match((await toasts(app, "Sensor Bridge was killed").first().textContent()) ?? "", new RegExp(`pid ${real} —`));
    await waitFor(async () => (await states())[String(real)]?.status === "KILLED", { what: "the real instance KILLED" });
    assert.ok(isRunning(other), "the other copy still runs");
  });

  await t.test("a stale pid of another user's program is passed over", async () => {
    const foreign = spawnTracked("/usr/bin/setpriv", [`--reuid=${NOBODY}`, `--regid=${NOBODY}`, "--clear-groups", sensor.exe_path, "600"], {
      stdio: "ignore",
    });
    t.after(() => terminate(foreign));
    await waitFor(async () => (await readlink(`/proc/${foreign.pid}/exe`).catch(() => "")) === sensor.exe_path, {
      what: "the other user's program running",
    });
    await stale(foreign.pid, sensor);
    t.after(() => sim("stale", root, "--clear"));
    const refused = await app.invoke("terminate_pid", { pid: foreign.pid, expectedExe: sensor.exe_path }).catch((e) => e);
    assert.ok(refused instanceof HostError, String(refused));
    assert.match(refused.message, new RegExp(`^could not read the image path of process ${foreign.pid}: Permission denied`));

    const real = await instance(sensor, [foreign.pid]);
    await kill(app, sensor);
    await toastWith(app, `pid ${real}`);
    await waitFor(async () => (await states())[String(real)]?.status === "KILLED", { what: "the real instance KILLED" });
    assert.ok(isRunning(foreign), "the other user's program still runs");
    await sim("stale", root, "--clear");
  });

  await t.test("while a kill waits for its program, kill and restart of that process are disabled", async () => {
    const pid = await instance(audio);
    await kill(app, audio);
    // The program ignores the close request: the kill waits out the grace period.
    const menu = await openMenu(app, audio);
    await waitFor(async () => (await menu.getByRole("menuitem", { name: "kill process" }).getAttribute("aria-disabled")) === "true", {
      what: "kill disabled",
    });
    assert.equal(await menu.getByRole("menuitem", { name: "restart process" }).getAttribute("aria-disabled"), "true");
    await app.page.keyboard.press("Escape");
    await rowOf(app, audio.id).click();
    const killButton = app.page.getByRole("button", { name: "kill process" });
    if ((await states())[String(pid)]?.status !== "KILLED") {
      assert.equal(await killButton.getAttribute("aria-disabled"), "true");
    }
    await toastWith(app, "Audio Zones was killed");
    await waitFor(async () => (await states())[String(pid)]?.status === "KILLED", { what: "the KILLED entry" });
    assert.equal(await toasts(app, "Audio Zones was killed").count(), 1);
  });

  await t.test("terminate_pid refuses the program itself and its renderer, and the program lives on", async () => {
    const own = await readlink(`/proc/${app.pid}/exe`);
    const itself = await app.invoke("terminate_pid", { pid: app.pid, expectedExe: own }).catch((e) => e);
    assert.ok(itself instanceof HostError, String(itself));
    assert.equal(itself.message, `pid ${app.pid} is this program itself — refusing to terminate it`);

    const descendants = async (pid) => {
      const found = [];
      for (const child of await childrenOf(pid)) found.push(child, ...(await descendants(child)));
      return found;
    };
    // The engine's processes; a renderer forked by the zygote keeps the zygote's command line.
    const renderer = await waitFor(async () => {
      const engine = [];
      for (const pid of await descendants(app.pid)) {
        const exe = await readlink(`/proc/${pid}/exe`).catch(() => "");
        const argv = (await readFile(`/proc/${pid}/cmdline`, "utf8").catch(() => "")).split("\0");
        if (basename(exe) === "QtWebEngineProcess") engine.push({ pid, renderer: argv.includes("--type=renderer") });
      }
      return (engine.find((p) => p.renderer) ?? engine.at(-1))?.pid ?? false;
    }, { what: "the engine's renderer" });
    const image = await readlink(`/proc/${renderer}/exe`);
    const refused = await app.invoke("terminate_pid", { pid: renderer, expectedExe: image }).catch((e) => e);
    assert.ok(refused instanceof HostError, String(refused));
    assert.equal(refused.message, `pid ${renderer} was started by this program — refusing to terminate it`);
    assert.ok(isRunning(app.process));
    assert.equal(typeof (await app.invoke("hostname", {})), "string");
  });

  await t.test("a process deleted from the list is left running", async () => {
    const pid = await instance(sensor);
    await (await openMenu(app, sensor)).getByRole("menuitem", { name: "delete" }).click();
    const dialog = app.page.getByRole("dialog");
    await dialog.getByText("the process itself is left alone", { exact: false }).waitFor();
    await dialog.getByRole("button", { name: "remove" }).click();
    await waitFor(async () => (await readFile(join(root, "logs", "agent.log"), "utf8")).includes(`left Sensor Bridge (pid ${pid}) running`), {
      what: "the agent letting go of it",
    });
    const state = (await readFile(`/proc/${pid}/stat`, "utf8")).split(") ")[1][0];
    assert.notEqual(state, "Z");
    process.kill(pid, "SIGKILL");
  });
});
