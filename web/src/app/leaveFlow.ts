// Taking the machine out of its site: the leave helper run, the service stopped around it
// (or the service doing the leave itself), each step written to the host's log.

import { startHelperRun, type HelperRun } from "../lib/agentHelper";
import type { HelperWatchOptions } from "../hooks/useHelperWatch";
import { errorText, logEvent, serviceStart, serviceStatus, serviceStop } from "../lib/host";
import { isRecord } from "../models/record";

export const SERVICE_WAIT_MS = 45_000;
export const SERVICE_POLL_MS = 500;
export const HELPER_GRACE_MS = 5_000;

/** Helper progress texts that are neither shown nor logged. */
const SILENT_STATUS = new Set(["stopping the service", "restarting the service"]);

/** Service states in which a stop cannot be asked for now, as the user reads them. */
const BUSY_STATES: Readonly<Record<string, string>> = {
  stop_pending: "stopping",
  pause_pending: "pausing",
  paused: "paused",
  continue_pending: "resuming",
};

export interface LeaveOutcome {
  ok: boolean;
  deregistered: boolean;
  error: string | null;
  /** The user stopped waiting for the helper, which was cancelled. */
  stoppedWaiting?: boolean;
}

export const STOPPED_WAITING_LEAVE = "stopped waiting for the leave helper — it printed nothing for a minute";

export type LeaveStep = "stop" | "leave";

export interface LeaveResult {
  ok: boolean;
  /** The step that failed when `ok` is false. */
  failedStep: LeaveStep;
  error: string | null;
  deregistered: boolean;
  serviceDown: boolean;
  /** The user stopped waiting for the helper. */
  stoppedWaiting?: boolean;
  /** This flow started the service again and it runs. */
  serviceStarted?: boolean;
}

export interface LeaveFlowHooks {
  /** The progress text to show. */
  onStatus: (text: string) => void;
  /** Blocks the automatic service start; gives its release. */
  hold: () => () => void;
  /** Watches the helper run for silence; its signal stops waiting for it. */
  watch?: () => HelperWatchOptions;
}

const log = (message: string, level: "info" | "error" = "info") => logEvent(level, `leave-site: ${message}`);

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/** Asks the service's state until it is `target` or `limitMs` have passed; at least one query. */
export async function waitForServiceState(target: "stopped" | "running", limitMs: number): Promise<boolean> {
  const deadline = Date.now() + limitMs;
  for (;;) {
    let met = false;
    try {
      const status = await serviceStatus();
      met = target === "running" ? status.running === true : !status.installed || status.state === "stopped";
    } catch {
      // A failed query counts as not there yet.
    }
    if (met) return true;
    if (Date.now() >= deadline) return false;
    await sleep(SERVICE_POLL_MS);
  }
}

/**
 * Runs the helper in mode `leave`. Goes on once the run has ended, or `HELPER_GRACE_MS` after
 * its first terminal event, whichever comes first.
 */
export async function runLeaveHelper(
  onStatus: (text: string) => void,
  watch?: HelperWatchOptions,
): Promise<LeaveOutcome> {
  let record: LeaveOutcome | null = null;
  let graceTimer: ReturnType<typeof setTimeout> | undefined;
  let graceOver: () => void = () => undefined;
  const grace = new Promise<null>((resolve) => (graceOver = () => resolve(null)));

  let run: HelperRun;
  try {
    run = await startHelperRun("leave", {
      ...watch,
      onEvent: (event) => {
        if (event.event === "status") {
          if (!SILENT_STATUS.has(event.value)) onStatus(event.value);
          return;
        }
        if (event.event === "done") {
          record = { ok: true, deregistered: event.value.deregistered !== false, error: null };
        } else if (event.event === "error") {
          record = { ok: false, deregistered: false, error: event.value };
        } else {
          return;
        }
        if (graceTimer === undefined) graceTimer = setTimeout(graceOver, HELPER_GRACE_MS);
      },
    });
  } catch (error) {
    clearTimeout(graceTimer);
    return { ok: false, deregistered: false, error: errorText(error) };
  }

  const outcome = await Promise.race([run.completed, grace]);
  clearTimeout(graceTimer);
  if (outcome?.stoppedWaiting && !record) {
    return { ok: false, deregistered: false, error: STOPPED_WAITING_LEAVE, stoppedWaiting: true };
  }
  if (record) return record;
  return {
    ok: false,
    deregistered: false,
    error: outcome?.stderr.trim() || "the leave helper stopped before it finished",
  };
}

/** Whether the service runs (or is not installed, so there is nothing to start). */
async function serviceRuns(): Promise<boolean> {
  try {
    const status = await serviceStatus();
    return !isRecord(status) || status.installed !== true || status.running === true;
  } catch {
    return true;
  }
}

class StopFailure extends Error {}

/** The stop before the leave; resolves with whether this flow stopped the service. */
async function stopService(): Promise<boolean> {
  const status = await serviceStatus();
  if (!isRecord(status)) throw new StopFailure("the host answered the service query without a status");
  const state = String(status.state);
  const installed = status.installed === true;
  await log(`service before the stop: ${state} (installed=${installed})`);

  const busy = installed ? BUSY_STATES[state] : undefined;
  if (busy !== undefined) {
    throw new StopFailure(`the quarvel service is ${busy} — try again once it is running or stopped`);
  }
  if (installed && (status.running === true || state === "start_pending")) {
    await log("requesting the service stop");
    const action = await serviceStop();
    await log(`stop requested via ${isRecord(action) ? String(action.method) : "unknown"}, waiting for the scm`);
    if (!(await waitForServiceState("stopped", SERVICE_WAIT_MS))) {
      throw new StopFailure("the service was still running after 45 seconds");
    }
    await log("service stopped");
    return true;
  }
  await log("service was already down, nothing to stop");
  return false;
}

/** Starts the service and waits for it to run; whether it runs. */
async function startServiceAgain(): Promise<boolean> {
  await log("starting the service again");
  let up = false;
  try {
    await serviceStart(true);
    up = await waitForServiceState("running", SERVICE_WAIT_MS);
  } catch {
    up = false;
  }
  if (up) await log("service running again");
  else await log("the service did not come back up", "error");
  return up;
}

const shownStopError = (text: string) =>
  /elevation was declined/i.test(text) ? "the administrator prompt was declined or could not be shown" : text;

/** Stops the service, runs the leave helper and starts the service again when it was stopped here. */
export async function leaveWithServiceStopped({ onStatus, hold, watch }: LeaveFlowHooks): Promise<LeaveResult> {
  const release = hold();
  try {
    await log("started");
    let stopped: boolean;
    try {
      stopped = await stopService();
    } catch (error) {
      const text = errorText(error);
      await log(`stop failed: ${text} — nothing was changed`, "error");
      return { ok: false, failedStep: "stop", error: shownStopError(text), deregistered: true, serviceDown: false };
    }

    onStatus("leaving the site");
    await log("spawning the leave helper");
    const outcome = await runLeaveHelper((text) => {
      void log(`helper: ${text}`);
      onStatus(text);
    }, watch?.());
    if (outcome.ok) await log(`helper finished, deregistered=${outcome.deregistered}`);
    else await log(`helper failed: ${outcome.error}`, "error");

    let serviceDown = false;
    if (stopped) {
      onStatus("starting the quarvel service");
      serviceDown = !(await startServiceAgain());
    }

    if (!outcome.ok) {
      return {
        ok: false,
        failedStep: "leave",
        error: outcome.error,
        deregistered: outcome.deregistered,
        serviceDown,
        ...(outcome.stoppedWaiting && { stoppedWaiting: true, serviceStarted: stopped && !serviceDown }),
      };
    }
    await log("done");
    return { ok: true, failedStep: "stop", error: null, deregistered: outcome.deregistered, serviceDown };
  } finally {
    release();
  }
}

/** The leave where the agent's service carries it out and restarts itself. */
export async function leaveThroughService({ onStatus, hold, watch }: LeaveFlowHooks): Promise<LeaveResult> {
  const release = hold();
  try {
    await log("started — the service carries it out");
    const outcome = await runLeaveHelper((text) => {
      void log(`service: ${text}`);
      onStatus(text);
    }, watch?.());
    if (!outcome.ok) {
      await log(`the service did not finish: ${outcome.error}`, "error");
      // A helper given up on may have left the service stopped half-way: start it again.
      let serviceDown = false;
      let serviceStarted = false;
      if (outcome.stoppedWaiting && !(await serviceRuns())) {
        onStatus("starting the quarvel service");
        serviceStarted = await startServiceAgain();
        serviceDown = !serviceStarted;
      }
      return {
        ok: false,
        failedStep: "leave",
        error: outcome.error,
        deregistered: false,
        serviceDown,
        ...(outcome.stoppedWaiting && { stoppedWaiting: true, serviceStarted }),
      };
    }
    await log("done");
    return { ok: true, failedStep: "stop", error: null, deregistered: outcome.deregistered, serviceDown: false };
  } finally {
    release();
  }
}
