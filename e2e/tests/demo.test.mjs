// The demo script without a display: it starts its own X display with a tray host, the program
// and the simulated agent, says once how to look and how to stop, and Ctrl-C (SIGINT to its
// process group) ends everything it started and leaves no pid file behind.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { readFileSync, readdirSync, existsSync } from "node:fs";
import { join } from "node:path";
import { promisify } from "node:util";
import { makeFolders, repoRoot, terminate, waitFor, waitForExit } from "../harness/index.mjs";
import { spawnTracked } from "../harness/processes.mjs";

const run = promisify(execFile);
const TRAY_READY = join(repoRoot, "e2e", "harness", "tray-ready.py");

/** The pids of `pid` and of every process below it (from /proc). */
function processTree(pid) {
  const parents = new Map();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      // pid (comm) state ppid ...: comm may hold spaces, so read after its last ')'.
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      parents.set(Number(name), ppid);
    } catch {
      // ended meanwhile
    }
  }
  const tree = [pid];
  for (let i = 0; i < tree.length; i += 1) {
    for (const [child, parent] of parents) if (parent === tree[i]) tree.push(child);
  }
  return tree;
}

const alive = (pid) => existsSync(`/proc/${pid}`);

const commandOf = (pid) => {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0")[0];
  } catch {
    return "";
  }
};

test("the demo without a display starts a tray host, and Ctrl-C ends all it started", { timeout: 240_000 }, async (t) => {
  const folders = await makeFolders("quarvel-e2e-demo-");
  t.after(() => folders.remove());
  const demoDir = join(folders.base, "demo");
  const root = join(demoDir, "root");
  const env = {
    ...process.env,
    QUARVEL_DEMO_DIR: demoDir,
    QUARVEL_DEMO_NO_BUILD: "1",
    XDG_CONFIG_HOME: folders.config,
    XDG_DATA_HOME: folders.data,
    XDG_RUNTIME_DIR: folders.runtime,
    XDG_CACHE_HOME: folders.cache,
    HOME: folders.home,
  };
  for (const name of ["DISPLAY", "WAYLAND_DISPLAY", "QTWEBENGINE_REMOTE_DEBUGGING", "QUARVEL_SERVICE_MANAGER"]) {
    delete env[name];
  }
  const script = spawnTracked("bash", [join(repoRoot, "scripts", "demo.sh")], {
    cwd: folders.home,
    env,
    detached: true,
    stdio: ["ignore", "pipe", "pipe"],
  });
  let out = "";
  script.stdout.on("data", (chunk) => (out += chunk));
  script.stderr.on("data", (chunk) => (out += chunk));
  t.after(() => terminate(script, { grace: 5_000 }));

  const display = await waitFor(() => out.match(/own X display (:\d+)/)?.[1], {
    timeout: 60_000,
    what: `the demo's display (it printed: ${out})`,
  });
  await waitFor(() => /stop: +Ctrl-C/.test(out), { what: "how to stop" });
  assert.match(out, new RegExp(`DISPLAY=${display} import -window root`), "how to look");
  assert.equal(out.match(/Ctrl-C/g).length, 1, `said once:\n${out}`);

  // The tray host owns the tray on that display, and the program and the agent are up.
  await run("python3", [TRAY_READY], { env: { ...env, DISPLAY: display }, timeout: 15_000 });
  const pidFiles = () => (existsSync(join(root, "tmp")) ? readdirSync(join(root, "tmp")).filter((n) => n.endsWith(".pid")) : []);
  await waitFor(() => ["tray.pid", "agent-sim.pid"].every((name) => pidFiles().includes(name)), {
    timeout: 120_000,
    what: "the program's and the agent's pid files",
  });
  const started = processTree(script.pid);
  const commands = started.map(commandOf);
  for (const program of ["Xvfb", "trayer", "quarvel-desktop"]) {
    assert.ok(commands.some((c) => c.endsWith(program)), `${program} runs under the script: ${commands.join(", ")}`);
  }
  assert.ok(commands.some((c) => c.includes("python")), `the agent runs under the script: ${commands.join(", ")}`);

  process.kill(-script.pid, "SIGINT");
  const ended = await waitForExit(script, 90_000);
  assert.ok(ended, `the script ended after Ctrl-C; it printed:\n${out}`);
  await waitFor(() => !started.some(alive), {
    timeout: 30_000,
    what: `every process of the demo to end (left: ${started.filter(alive).map(commandOf).join(", ")})`,
  });
  assert.deepEqual(pidFiles(), [], "no pid file is left");
});
