// Kills or restarts a supervised process: terminates the first recorded instance that is
// still running the expected executable and marks its run-state entry for the agent.

import { errorText, terminatePid, type TerminateOutcome } from "../lib/host";
import { platformTexts } from "../lib/platform";
import {
  markKilled,
  markRestarting,
  pidsOf,
  restoreEntry,
  type AppStateEntry,
  type AppStates,
} from "../models/appStateModel";
import { actionName, expectedExes, type ProcessEntry } from "../models/processModel";

export type KillAction = "kill" | "restart";

export interface KillRestartResult {
  /** The terminated PID. */
  pid: number;
  method: "wm_close" | "terminated";
  marker: "KILLED" | "RESTARTING";
}

export interface KillRestartStates {
  /** A fresh read of the run states. */
  read: () => Promise<AppStates>;
  /** A chained read-modify-write of the run states. */
  mutate: (change: (states: AppStates) => AppStates) => Promise<AppStates>;
}

export type Terminate = (pid: number, expectedExe: string, gracefulTimeoutMs: number | null) => Promise<TerminateOutcome>;

/** No recorded instance of the process could be terminated. */
export class NoLiveInstanceError extends Error {
  constructor(displayName: string) {
    super(`no running instance of ${displayName} was found`);
    this.name = "NoLiveInstanceError";
  }
}

const REFUSAL = "refusing to terminate";

/** Tries each candidate in turn; a refusal moves on, any other failure stops at once. */
async function terminateWith(pid: number, candidates: string[], terminate: Terminate): Promise<TerminateOutcome> {
  let refusal: unknown;
  for (const exe of candidates) {
    try {
      return await terminate(pid, exe, null);
    } catch (error) {
      if (!errorText(error).includes(REFUSAL)) throw error;
      refusal = error;
    }
  }
  throw refusal;
}

export async function killRestart(
  process: ProcessEntry,
  action: KillAction,
  { read, mutate }: KillRestartStates,
  terminate: Terminate = terminatePid,
): Promise<KillRestartResult> {
  const name = actionName(process);
  const candidates = expectedExes(process);
  if (candidates.length === 0) {
    throw new Error(`${name} has no ${platformTexts().pathName}, so there is no way to identify its process`);
  }

  const states = await read();
  for (const pid of pidsOf(states, process.id)) {
    if (action === "kill") {
      const outcome = await terminateWith(pid, candidates, terminate);
      if (outcome.method === "not_found") continue;
      await mutate((fresh) => markKilled(fresh, pid, process.id));
      return { pid, method: outcome.method, marker: "KILLED" };
    }

    const saved: AppStateEntry = states[String(pid)];
    await mutate((fresh) => markRestarting(fresh, pid, process.id));
    let outcome: TerminateOutcome;
    try {
      outcome = await terminateWith(pid, candidates, terminate);
    } catch (error) {
      await mutate((fresh) => restoreEntry(fresh, pid, saved)).catch(() => undefined);
      throw error;
    }
    if (outcome.method === "not_found") {
      await mutate((fresh) => restoreEntry(fresh, pid, saved));
      continue;
    }
    await mutate((fresh) => markRestarting(fresh, pid, process.id));
    return { pid, method: outcome.method, marker: "RESTARTING" };
  }

  throw new NoLiveInstanceError(name);
}
