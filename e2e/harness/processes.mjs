// Every process the harness starts is registered here, so that it is ended when the
// test process ends, also when a test fails or the run is interrupted.
import { spawn } from "node:child_process";
import { closeSync, openSync } from "node:fs";
import { readdir, readFile } from "node:fs/promises";
import { readText, waitFor } from "./wait.mjs";

const live = new Map(); // pid -> { child, group }

function signal(pid, group, sig) {
  try {
    process.kill(group ? -pid : pid, sig);
  } catch {
    // already gone
  }
}

/**
 * Spawns a tracked process. It leads a process group of its own, which is ended whole with it,
 * so that nothing it starts outlives the test (`detached: false` keeps it in the test's group).
 */
export function spawnTracked(command, args, options = {}) {
  const group = options.detached !== false;
  const child = spawn(command, args, { ...options, detached: group });
  child.exited = new Promise((resolve) => {
    child.once("exit", (code, sig) => resolve({ code, signal: sig }));
    child.once("error", (error) => resolve({ code: null, signal: null, error }));
  });
  if (child.pid === undefined) return child; // not started: `exited` carries the error
  live.set(child.pid, { child, group });
  child.exited.then(() => {
    // A group stays registered: what is left of it is killed with it.
    if (!group) live.delete(child.pid);
  });
  return child;
}

/**
 * Runs `program` to its end with its output in the new file `outputFile`, as a user's later
 * start of a program does: resolves { code, signal, elapsedMs, output } once it has ended, and
 * nothing of its group is left then. Throws when it cannot start or does not end in `timeout`.
 */
export async function runToEnd({ program, args = [], cwd, env, outputFile, timeout = 30_000, name = program }) {
  const out = openSync(outputFile, "a");
  const began = Date.now();
  const child = spawnTracked(program, args, { cwd, env, stdio: ["ignore", out, out] });
  closeSync(out);
  if (child.pid === undefined) throw new Error(`could not start ${program}: ${(await child.exited).error.message}`);
  const result = await waitForExit(child, timeout);
  const elapsedMs = Date.now() - began;
  await terminate(child); // nothing left of its group
  const output = await readText(outputFile);
  if (result === null) throw new Error(`${name} did not end within ${timeout} ms\n--- its output ---\n${output.slice(-4000)}`);
  return { ...result, elapsedMs, output };
}

export function isRunning(child) {
  return child.pid !== undefined && child.exitCode === null && child.signalCode === null;
}

/** Waits for the process to end; resolves {code, signal}, or null when the time is up. */
export async function waitForExit(child, timeout = 30_000) {
  let timer;
  const timedOut = new Promise((resolve) => {
    timer = setTimeout(() => resolve(null), timeout);
  });
  const result = await Promise.race([child.exited, timedOut]);
  clearTimeout(timer);
  return result;
}

/** Ends the process (and its group): `sig` first, SIGKILL after `grace` ms. */
export async function terminate(child, { sig = "SIGTERM", grace = 15_000 } = {}) {
  const entry = live.get(child.pid);
  const group = entry?.group ?? false;
  if (isRunning(child)) {
    signal(child.pid, false, sig);
    if ((await waitForExit(child, grace)) === null) signal(child.pid, group, "SIGKILL");
    await waitForExit(child, 5_000);
  }
  if (group) signal(child.pid, true, "SIGKILL");
  live.delete(child.pid);
}

/** Kills every tracked process at once (synchronous: safe in an 'exit' handler). */
export function killAll() {
  for (const [pid, { group }] of live) {
    signal(pid, false, "SIGKILL");
    if (group) signal(pid, true, "SIGKILL");
  }
  live.clear();
}

let hooked = false;
export function hookProcessExit() {
  if (hooked) return;
  hooked = true;
  process.on("exit", killAll);
  for (const sig of ["SIGINT", "SIGTERM", "SIGHUP"]) {
    process.once(sig, () => {
      killAll();
      process.exit(128 + (sig === "SIGINT" ? 2 : sig === "SIGTERM" ? 15 : 1));
    });
  }
}
hookProcessExit();

/**
 * Counts the opens of the file at `path` by any process from now on, until the test ends.
 * Resolves once counting has begun, with a function that gives the count so far. The function
 * also has `times()`, the wall-clock times (ms) at which the opens were seen, and
 * `since(from, until)`, the count of opens seen at or after `from` (an event's `at`, say) and
 * before `until` (default: no end).
 */
export async function countOpens(t, path) {
  const script = new URL("./count-opens.py", import.meta.url).pathname;
  const child = spawnTracked("python3", [script, path], { stdio: ["ignore", "pipe", "inherit"] });
  t.after(() => terminate(child));
  const times = [];
  let buffered = "";
  await new Promise((resolve, reject) => {
    child.exited.then(() => reject(new Error(`count-opens ended early for ${path}`)));
    child.stdout.on("data", (chunk) => {
      buffered += chunk;
      const lines = buffered.split("\n");
      buffered = lines.pop();
      for (const line of lines) {
        if (line === "ready") resolve();
        else if (line.startsWith("open")) times.push(Number(line.split(" ")[1] ?? Number.NaN));
      }
    });
  });
  const count = () => times.length;
  count.times = () => [...times];
  count.since = (from, until = Infinity) => times.filter((time) => time >= from && time < until).length;
  return count;
}

/** True when every thread of process `pid` is stopped (by SIGSTOP). */
async function allThreadsStopped(pid) {
  const tasks = await readdir(`/proc/${pid}/task`);
  for (const task of tasks) {
    const stat = await readFile(`/proc/${pid}/task/${task}/stat`, "utf8").catch(() => "");
    // The state follows the parenthesised command name, which may itself hold spaces.
    if (stat && stat.slice(stat.lastIndexOf(")") + 2, stat.lastIndexOf(")") + 3) !== "T") return false;
  }
  return true;
}

/**
 * Runs `action` while process `pid` is stopped and lets it go on afterwards, so that whatever
 * `action` causes (file changes, say) is waiting for the process all at once when it resumes,
 * however slowly the machine runs `action`. Its other processes (a group's helpers) keep running.
 */
export async function whileStopped(pid, action) {
  process.kill(pid, "SIGSTOP");
  try {
    await waitFor(() => allThreadsStopped(pid), { timeout: 10_000, interval: 10, what: `process ${pid} to stop` });
    return await action();
  } finally {
    process.kill(pid, "SIGCONT");
  }
}

/** The processes below `pid` (children, their children …): pid → { ppid, cmdline }. */
export async function processesBelow(pid) {
  const all = new Map();
  for (const entry of await readdir("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = await readFile(`/proc/${entry}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      all.set(Number(entry), { ppid, cmdline: (await readFile(`/proc/${entry}/cmdline`, "utf8")).replaceAll("\0", " ") });
    } catch {
      // gone meanwhile
    }
  }
  const below = (p) => {
    for (let at = all.get(p); at; at = all.get(at.ppid)) if (at.ppid === pid) return true;
    return false;
  };
  return new Map([...all].filter(([p]) => below(p)));
}

/** The web engine's render processes below `pid`: forked by a zygote, they keep its command line. */
export async function renderProcesses(pid) {
  const below = await processesBelow(pid);
  const zygote = (p) => below.get(p)?.cmdline.includes("--type=zygote");
  return [...below].filter(([, info]) => zygote(info.ppid) && info.cmdline.includes("QtWebEngineProcess")).map(([p]) => p);
}
