// Kills or restarts a supervised process: terminates the first recorded instance that is
// still running the expected executable and marks its run-state entry for the agent.

import { errorText, logEvent, TerminateRefusal, terminatePid, type TerminateOutcome } from "../lib/host";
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
  /** Why the marker could not be written after the process was terminated. */
  markFailure?: string;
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

/** The host left the PID alone: it runs another program, or it cannot be told (another user's program). */
const unidentified = (error: unknown) => error instanceof TerminateRefusal;

/** No candidate identified the PID: it runs another program, or it cannot be told. */
class Unidentified {
  constructor(readonly error: unknown) {}
}

/** Tries each candidate in turn; an identification failure moves on, any other failure stops at once. */
async function terminateWith(pid: number, candidates: string[], terminate: Terminate): Promise<TerminateOutcome> {
  let last: unknown;
  for (const exe of candidates) {
    try {
      return await terminate(pid, exe, null);
    } catch (error) {
      if (!unidentified(error)) throw error;
      last = error;
    }
  }
  throw new Unidentified(last);
}

/** The entry back as read, while the PID still carries this run's marker (not over the agent's rewrite). */
const restoreOwnMarker =
  (pid: number, processId: string, saved: AppStateEntry) =>
  (fresh: AppStates): AppStates => {
    const current = fresh[String(pid)];
    return current?.status === "RESTARTING" && current.id === processId ? restoreEntry(fresh, pid, saved) : fresh;
  };

const logWarning = (message: string) => logEvent("warn", message);

export async function killRestart(
  process: ProcessEntry,
  action: KillAction,
  { read, mutate }: KillRestartStates,
  terminate: Terminate = terminatePid,
  warn: (message: string) => unknown = logWarning,
): Promise<KillRestartResult> {
  const name = actionName(process);
  const candidates = expectedExes(process);
  if (candidates.length === 0) {
    throw new Error(`${name} has no ${platformTexts().pathName}, so there is no way to identify its process`);
  }

  /** The PID's outcome; undefined when it is gone or could not be identified as the process. */
  const attempt = async (pid: number): Promise<TerminateOutcome | undefined> => {
    try {
      const outcome = await terminateWith(pid, candidates, terminate);
      return outcome.method === "not_found" ? undefined : outcome;
    } catch (error) {
      if (!(error instanceof Unidentified)) throw error;
      void warn(`passed over pid ${pid} of ${name}: ${errorText(error.error)}`);
      return undefined;
    }
  };

  const states = await read();
  for (const pid of pidsOf(states, process.id)) {
    if (action === "kill") {
      const outcome = await attempt(pid);
      if (!outcome) continue;
      const result: KillRestartResult = { pid, method: outcome.method as KillRestartResult["method"], marker: "KILLED" };
      try {
        await mutate((fresh) => markKilled(fresh, pid, process.id));
      } catch (error) {
        result.markFailure = errorText(error);
      }
      return result;
    }

    const saved: AppStateEntry = states[String(pid)];
    const restore = async () => {
      try {
        await mutate(restoreOwnMarker(pid, process.id, saved));
      } catch (error) {
        void warn(`could not restore the run state of pid ${pid}: ${errorText(error)}`);
      }
    };
    await mutate((fresh) => markRestarting(fresh, pid, process.id));
    let outcome: TerminateOutcome | undefined;
    try {
      outcome = await attempt(pid);
    } catch (error) {
      await restore();
      throw error;
    }
    if (!outcome) {
      await restore();
      continue;
    }
    const result: KillRestartResult = { pid, method: outcome.method as KillRestartResult["method"], marker: "RESTARTING" };
    try {
      await mutate((fresh) => markRestarting(fresh, pid, process.id));
    } catch (error) {
      result.markFailure = errorText(error);
    }
    return result;
  }

  throw new NoLiveInstanceError(name);
}
