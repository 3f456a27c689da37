// The simulated monitoring agent (tools/agent-sim) over a test's data root.
import { execFile } from "node:child_process";
import { openSync, closeSync } from "node:fs";
import { join } from "node:path";
import { promisify } from "node:util";
import { startSession } from "./desktop.mjs";
import { repoRoot } from "./paths.mjs";
import { spawnTracked, terminate } from "./processes.mjs";
import { waitFor, exists, readText } from "./wait.mjs";

export const agentSim = join(repoRoot, "tools", "agent-sim", "agent-sim");
const run = promisify(execFile);

/** Runs `agent-sim ARGS...`: sim("helper", root, "fast"); switchScenario below for scenarios. */
export const sim = (...args) => run("python3", [agentSim, ...args]);

/**
 * Switches the running simulated agent on `root` to `scenario` and resolves once it has applied
 * the switch (its status written, the service manager moved), so that what a test does next
 * meets the new scenario and not the agent's next pass. Rejects when no agent applies it.
 */
export async function switchScenario(root, scenario, { timeout = 60_000 } = {}) {
  await sim("scenario", root, scenario, "--wait", String(timeout / 1000));
}

/** The simulated service manager's file that `agent-sim` keeps for `root`. */
export const managerFile = (root) => join(root, "tmp", "agent-sim.service-manager.json");

/** The simulated service's state in the manager's file ("running", "stopped", ...). */
export const managerState = async (root) => JSON.parse(await readText(managerFile(root))).state;

/**
 * Creates the agent's files under `root`: config.json with five processes, folders, sample apps.
 * With `unpaired` the configuration names no site.
 */
export async function initAgentRoot(root, { scenario, unpaired = false } = {}) {
  const args = ["init", root, "--force", ...(scenario ? ["--scenario", scenario] : []), ...(unpaired ? ["--unpaired"] : [])];
  await run("python3", [agentSim, ...args]);
}

/**
 * Runs the simulated service on `root` until the test ends: it writes the status file and
 * the run states and launches the supervised processes. Resolves once its first run states exist.
 */
export async function startAgent(t, root, { scenario, interval = 1 } = {}) {
  const out = openSync(join(root, "..", "agent-sim.out"), "a");
  const child = spawnTracked(
    "python3",
    [agentSim, "run", root, "--no-start-delay", "--interval", String(interval), ...(scenario ? ["--scenario", scenario] : [])],
    { stdio: ["ignore", out, out], detached: true },
  );
  closeSync(out);
  t.after(() => terminate(child));
  await waitFor(() => exists(join(root, "tmp", "app_states.json")), { what: "the agent's first run states" });
  return { child, stop: () => terminate(child) };
}

/**
 * One test's data root played by the simulated agent, and starts of the program on it: the root
 * is made (`unpaired`: without a site), the helper gets its `helper` switches, the simulated
 * service runs in `scenario` (default normal), and every `start(options)` of the program talks
 * to the simulated service manager, with `env` added (a start's own `env` on top). Everything
 * ends with the test. Resolves { folders, root, agent, start }.
 */
export async function startAgentSession(t, { unpaired = false, helper = [], scenario = "normal", env = {} } = {}) {
  const session = await startSession(t, (f) => initAgentRoot(f.root, { unpaired }));
  const root = session.folders.root;
  if (helper.length > 0) await sim("helper", root, ...helper);
  const agent = await startAgent(t, root, { scenario });
  const sessionEnv = { QUARVEL_SERVICE_MANAGER: `sim:${managerFile(root)}`, ...env };
  return {
    folders: session.folders,
    root,
    agent,
    /** The program's environment of this session, for a start made by other means. */
    env: sessionEnv,
    start: (options = {}) => session.start({ ...options, env: { ...sessionEnv, ...options.env } }),
  };
}
