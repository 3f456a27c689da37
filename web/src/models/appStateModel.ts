// The run-state document (tmp/app_states.json): one entry per running instance of a
// supervised process, keyed by its PID. Pure operations on the map the page works with.

import { isRecord } from "./record";

export const APP_STATUSES = [
  "RUNNING",
  "LAUNCHING",
  "RESTARTING",
  "STALLED",
  "QUEUED",
  "LAUNCH_FAILED",
  "KILLED",
  "STOPPED",
  "INACTIVE",
] as const;

export type AppStatus = (typeof APP_STATUSES)[number];

export const ACTIVE_STATUSES: readonly AppStatus[] = ["RUNNING", "LAUNCHING", "RESTARTING", "STALLED"];

export interface AppStateEntry {
  /** The `id` of the process in config.json. */
  id?: string;
  status?: string;
  /** Seconds since the UNIX epoch; never written by the page. */
  timestamp?: number;
  [key: string]: unknown;
}

/** PID (decimal text) to entry. */
export type AppStates = Record<string, AppStateEntry>;

/** Later than any real time: an active entry without a timestamp counts as the newest. */
const NEWEST_TIME = Number.MAX_SAFE_INTEGER;

function isEntry(value: unknown): value is AppStateEntry {
  return isRecord(value);
}

export function isAppStatus(status: unknown): status is AppStatus {
  return (APP_STATUSES as readonly unknown[]).includes(status);
}

export function isActiveStatus(status: unknown): boolean {
  return (ACTIVE_STATUSES as readonly unknown[]).includes(status);
}

/** The keys made of decimal digits whose values are objects; nothing for a document that is not an object. */
export function parseAppStates(document: unknown): AppStates {
  const states: AppStates = {};
  if (!isEntry(document)) return states;
  for (const [key, value] of Object.entries(document)) {
    if (/^[0-9]+$/.test(key) && isEntry(value)) states[key] = value;
  }
  return states;
}

interface Instance {
  pid: number;
  entry: AppStateEntry;
}

function timeOf(entry: AppStateEntry): number {
  if (typeof entry.timestamp === "number") return entry.timestamp;
  return isActiveStatus(entry.status) ? NEWEST_TIME : 0;
}

/** Newest first: larger time, then larger PID. */
function newestFirst(a: Instance, b: Instance): number {
  return timeOf(b.entry) - timeOf(a.entry) || b.pid - a.pid;
}

/** The process's instances, newest first. */
function instancesOf(states: AppStates, processId: string): Instance[] {
  return Object.entries(states)
    .filter(([, entry]) => isEntry(entry) && entry.id === processId)
    .map(([key, entry]) => ({ pid: Number(key), entry }))
    .sort(newestFirst);
}

/** The status of the newest entry of the process; "INACTIVE" for none or an unknown status. */
export function statusOf(states: AppStates, processId: string): AppStatus {
  const status = instancesOf(states, processId)[0]?.entry.status;
  return isAppStatus(status) ? status : "INACTIVE";
}

/** Latest moment a date can hold, in milliseconds since the UNIX epoch. */
const LATEST_DATE_MS = 8.64e15;

/**
 * Milliseconds since the UNIX epoch at which the newest instance started, when known. A time
 * no date can hold (microseconds written as seconds, say) is not known.
 */
export function startedAtOf(states: AppStates, processId: string): number | undefined {
  const timestamp = instancesOf(states, processId)[0]?.entry.timestamp;
  if (typeof timestamp !== "number" || !(timestamp > 0)) return undefined;
  const ms = timestamp * 1000;
  return ms <= LATEST_DATE_MS ? ms : undefined;
}

/** The process's PIDs: active instances first, then the others, each newest first. */
export function pidsOf(states: AppStates, processId: string): number[] {
  const all = instancesOf(states, processId);
  const active = all.filter((i) => isActiveStatus(i.entry.status));
  const other = all.filter((i) => !isActiveStatus(i.entry.status));
  return [...active, ...other].map((i) => i.pid);
}

export function firstPid(states: AppStates, processId: string): number | undefined {
  return pidsOf(states, processId)[0];
}

/** The map with the PID's entry given `status` and `id`, its other keys kept in place. */
export function markEntry(states: AppStates, pid: number, processId: string, status: AppStatus): AppStates {
  const key = String(pid);
  const old = states[key];
  const entry: AppStateEntry = isEntry(old) ? { ...old, status, id: processId } : { status, id: processId };
  return { ...states, [key]: entry };
}

export function markKilled(states: AppStates, pid: number, processId: string): AppStates {
  return markEntry(states, pid, processId, "KILLED");
}

export function markRestarting(states: AppStates, pid: number, processId: string): AppStates {
  return markEntry(states, pid, processId, "RESTARTING");
}

/** The map with the PID's entry replaced by one saved earlier. */
export function restoreEntry(states: AppStates, pid: number, entry: AppStateEntry): AppStates {
  return { ...states, [String(pid)]: entry };
}
