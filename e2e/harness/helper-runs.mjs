// The simulated helper's runs seen from outside: the pids it logged, and whether one lives.
import { readFile } from "node:fs/promises";
import { join } from "node:path";

/** Pids of the helper runs of one mode, from the simulated helper's log ("mode MODE started (pid N)"). */
export async function loggedPids(root, mode) {
  const log = await readFile(join(root, "logs", "configure_site.log"), "utf8").catch(() => "");
  return [...log.matchAll(new RegExp(`mode ${mode} started \\(pid (\\d+)\\)`, "g"))].map((m) => Number(m[1]));
}

/** Whether the process lives (a zombie counts as ended). */
export async function alive(pid) {
  try {
    const stat = await readFile(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2)[0] !== "Z";
  } catch {
    return false;
  }
}
