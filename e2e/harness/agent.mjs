// The simulated monitoring agent (tools/agent-sim) over a test's data root.
import { execFile } from "node:child_process";
import { openSync, closeSync } from "node:fs";
import { join } from "node:path";
import { promisify } from "node:util";
import { repoRoot } from "./paths.mjs";
import { spawnTracked, terminate } from "./processes.mjs";
import { waitFor, exists } from "./wait.mjs";

const agentSim = join(repoRoot, "tools", "agent-sim", "agent-sim");
const run = promisify(execFile);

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
