// The machine configuration document (config/config.json) and the page's pure operations
// on it. Changes copy only the objects they alter, keep every other key in its place and
// append the keys they add.
//
// Numbers read from the file may be LosslessNumber objects (their text as written), so
// that numbers the page does not change are written back exactly; read them with
// `numberOf`, `isSet` or `textOf`. The page writes new numbers as plain numbers.

import type { LosslessNumber } from "lossless-json";
import type { PlatformTexts } from "./platform";
import { isSet, numberOf, textOf } from "./jsonValue";
import { isRecord } from "./record";

export { isSet, numberOf, textOf };

// ---- types ----

/** A number as read from the file (kept as written) or as the page writes it. */
export type JsonNumber = number | LosslessNumber;

export type LaunchMode = "off" | "always" | "scheduled";

/** What the list's context menu and the detail panel ask the page shell to do with a process. */
export type ProcessAction = "restart" | "kill" | "duplicate" | "delete";
export const LAUNCH_MODES: readonly LaunchMode[] = ["off", "always", "scheduled"];

export type Priority = "Low" | "Normal" | "High" | "Realtime";
export const PRIORITIES: readonly Priority[] = ["Low", "Normal", "High", "Realtime"];

export type Visibility = "Normal" | "Hidden";
export const VISIBILITIES: readonly Visibility[] = ["Normal", "Hidden"];

export type DayKey = "mon" | "tue" | "wed" | "thu" | "fri" | "sat" | "sun";

/** HH:MM on a 24-hour clock; a stop before the start ends on the next day. */
export interface TimeRange {
  start: string;
  stop: string;
  [key: string]: unknown;
}

export interface ScheduleBlock {
  name?: string;
  /** Colour slot (taken modulo 8); the block's position when missing. May be a LosslessNumber. */
  colorIndex?: JsonNumber;
  days: DayKey[];
  ranges: TimeRange[];
  [key: string]: unknown;
}

export interface ProcessEntry {
  id: string;
  name?: string;
  exe_path?: string;
  file_path?: string;
  cwd?: string;
  priority?: string;
  visibility?: string;
  /** Written as texts; numbers are read too. */
  time_delay?: string | JsonNumber;
  time_to_init?: string | JsonNumber;
  relaunch_attempts?: string | JsonNumber;
  launch_mode?: string;
  autolaunch?: unknown;
  schedules?: ScheduleBlock[] | null;
  processId?: string;
  [key: string]: unknown;
}

export interface FirebaseSettings {
  enabled?: unknown;
  site_id?: string;
  api_base?: string;
  [key: string]: unknown;
}

/** The whole config/config.json as the page sees it. */
export interface MachineConfig {
  processes?: ProcessEntry[] | unknown;
  firebase?: FirebaseSettings | unknown;
  environment?: string | unknown;
  [key: string]: unknown;
}

export interface ProcessDraft {
  name: string;
  exe_path: string;
  file_path: string;
  cwd: string;
  time_delay: string;
  time_to_init: string;
  relaunch_attempts: string;
}

const DRAFT_FIELDS: readonly (keyof ProcessDraft)[] = [
  "name",
  "exe_path",
  "file_path",
  "cwd",
  "time_delay",
  "time_to_init",
  "relaunch_attempts",
];

export const DEFAULT_PROCESS_NAME = "untitled process";

export const PROCESS_DEFAULTS = {
  name: DEFAULT_PROCESS_NAME,
  time_delay: "0",
  time_to_init: "10",
  relaunch_attempts: "5",
} as const;

// ---- value helpers ----

function deepCopy<T>(value: T): T {
  if (Array.isArray(value)) return value.map(deepCopy) as T;
  if (isRecord(value)) {
    const copy: Record<string, unknown> = {};
    for (const key of Object.keys(value)) {
      // defineProperty keeps a "__proto__" key a plain key, as the parser made it.
      Object.defineProperty(copy, key, { value: deepCopy(value[key]), writable: true, enumerable: true, configurable: true });
    }
    return copy as T;
  }
  return value; // primitives and LosslessNumber (never changed in place)
}

/** Thrown by document changes on a document that is not a JSON object. */
export const NOT_AN_OBJECT = "config.json does not hold a JSON object";

function requireObject(config: MachineConfig): void {
  if (!isRecord(config)) throw new Error(NOT_AN_OBJECT);
}

export function noLongerInConfig(id: string): Error {
  return new Error(`process ${id} is no longer in config.json`);
}

// ---- readers ----

export function processesOf(config: MachineConfig | null | undefined): ProcessEntry[] {
  const list = isRecord(config) ? config.processes : undefined;
  return Array.isArray(list) ? (list as ProcessEntry[]) : [];
}

/** Whether a member of `processes` is an entry at all (a hand-edited file may hold null or a text). */
export function isProcessEntry(value: unknown): value is ProcessEntry {
  return isRecord(value);
}

/**
 * The position for `moveProcess` of the entry with `id` when `to` counts only the members
 * of the list that are entries (as the process list shows them).
 */
export function entryIndexForMove(list: readonly unknown[], id: string, to: number): number {
  const from = list.findIndex((entry) => isRecord(entry) && entry.id === id);
  if (from < 0 || !Number.isInteger(to) || to < 0) return to;
  const rest = list.filter((_, index) => index !== from);
  const entries = rest.flatMap((entry, index) => (isRecord(entry) ? [index] : []));
  if (entries.length === 0) return to;
  return to < entries.length ? entries[to] : entries[entries.length - 1] + 1;
}

/** The cloud settings; anything but an object reads as an empty one. */
export function firebaseOf(config: MachineConfig | null | undefined): FirebaseSettings {
  const value = isRecord(config) ? config.firebase : undefined;
  return isRecord(value) ? (value as FirebaseSettings) : {};
}

export function findProcess(config: MachineConfig | null | undefined, id: string): ProcessEntry | undefined {
  return processesOf(config).find((entry) => isRecord(entry) && entry.id === id);
}

export function launchModeOf(entry: ProcessEntry): LaunchMode {
  const mode = entry.launch_mode;
  if (mode === "off" || mode === "always" || mode === "scheduled") return mode;
  return isSet(entry.autolaunch) ? "always" : "off";
}

export function priorityOf(entry: ProcessEntry): Priority {
  const text = textOf(entry.priority);
  return (PRIORITIES as readonly string[]).includes(text) ? (text as Priority) : "Normal";
}

export function visibilityOf(entry: ProcessEntry): Visibility {
  const text = textOf(entry.visibility);
  return text === "Hidden" || text === "Hide" ? "Hidden" : "Normal";
}

export function draftOf(entry: ProcessEntry): ProcessDraft {
  const draft = {} as ProcessDraft;
  for (const field of DRAFT_FIELDS) draft[field] = textOf(entry[field]);
  return draft;
}

export function draftsEqual(a: ProcessDraft, b: ProcessDraft): boolean {
  return DRAFT_FIELDS.every((field) => a[field] === b[field]);
}

/** The page's standard conversion of a whole text to a number (NaN when it is none). */
function toNumber(text: string): number {
  return text === "" ? Number.NaN : Number(text);
}

/** Trims every field; a timing field that is not valid becomes its default. */
export function normalizeDraft(draft: ProcessDraft): ProcessDraft {
  const out = {} as ProcessDraft;
  for (const field of DRAFT_FIELDS) out[field] = textOf(draft[field]).trim();

  const delay = toNumber(out.time_delay);
  if (!Number.isFinite(delay) || delay < 0) out.time_delay = PROCESS_DEFAULTS.time_delay;
  const init = toNumber(out.time_to_init);
  if (!Number.isFinite(init) || init < 10) out.time_to_init = PROCESS_DEFAULTS.time_to_init;
  const attempts = toNumber(out.relaunch_attempts);
  if (!Number.isInteger(attempts) || attempts < 0) out.relaunch_attempts = PROCESS_DEFAULTS.relaunch_attempts;
  return out;
}

/** Why a launch mode other than "off" cannot be set, or undefined. */
export function launchModeBlocker(entry: ProcessEntry, texts: PlatformTexts): string | undefined {
  if (!hasName(entry)) return "name is required before a launch mode can be set";
  if (!textOf(entry.exe_path).trim()) return texts.pathRequired;
  return undefined;
}

export const NO_SCHEDULE_SUMMARY = "(no schedule set — runs at all times)";

export function scheduleSummary(entry: ProcessEntry): string {
  const blocks: unknown[] = Array.isArray(entry.schedules) ? entry.schedules : [];
  const parts: string[] = [];
  for (const block of blocks) {
    const b = isRecord(block) ? block : {};
    const days = Array.isArray(b.days) && b.days.length > 0 ? b.days.map(textOf).join(", ") : "all days";
    const ranges = (Array.isArray(b.ranges) ? b.ranges : [])
      .filter((r): r is Record<string, unknown> => isRecord(r) && textOf(r.start) !== "" && textOf(r.stop) !== "")
      .map((r) => `${textOf(r.start)}-${textOf(r.stop)}`)
      .join(", ");
    if (ranges) parts.push(`${days}: ${ranges}`);
  }
  return parts.length > 0 ? parts.join(" | ") : NO_SCHEDULE_SUMMARY;
}

/** Executable names by which a running instance is recognised, most specific first. */
export function expectedExes(entry: ProcessEntry): string[] {
  const path = textOf(entry.exe_path).trim();
  if (!path) return [];
  if (/\.(bat|cmd)$/i.test(path)) return ["cmd.exe"];
  // A path with a folder names one file: another program of the same file name elsewhere is not it.
  return [path];
}

// ---- entry changes ----

/** Sets the draft's fields; a partial draft sets only the fields it has. */
export function applyDraft(entry: ProcessEntry, draft: Partial<ProcessDraft>): ProcessEntry {
  const next = { ...entry };
  for (const field of DRAFT_FIELDS) if (draft[field] !== undefined) next[field] = draft[field];
  return next;
}

export function setLaunchMode(entry: ProcessEntry, mode: LaunchMode): ProcessEntry {
  return { ...entry, launch_mode: mode, autolaunch: mode !== "off" };
}

export function setPriority(entry: ProcessEntry, priority: Priority): ProcessEntry {
  return { ...entry, priority };
}

export function setVisibility(entry: ProcessEntry, visibility: Visibility): ProcessEntry {
  return { ...entry, visibility };
}

export function setSchedules(entry: ProcessEntry, schedules: ScheduleBlock[] | null): ProcessEntry {
  return { ...entry, schedules };
}

// ---- document changes ----

export function withProcesses(config: MachineConfig, processes: ProcessEntry[]): MachineConfig {
  requireObject(config);
  return { ...config, processes };
}

export function updateProcess(
  config: MachineConfig,
  id: string,
  change: (entry: ProcessEntry) => ProcessEntry,
): MachineConfig {
  const list = processesOf(config);
  const index = list.findIndex((entry) => isRecord(entry) && entry.id === id);
  if (index < 0) throw noLongerInConfig(id);
  const next = list.slice();
  next[index] = change({ ...list[index] });
  return withProcesses(config, next);
}

export function newProcessEntry(id: string, name: string = DEFAULT_PROCESS_NAME): ProcessEntry {
  return {
    id,
    name,
    exe_path: "",
    file_path: "",
    cwd: "",
    priority: "Normal",
    visibility: "Normal",
    time_delay: PROCESS_DEFAULTS.time_delay,
    time_to_init: PROCESS_DEFAULTS.time_to_init,
    relaunch_attempts: PROCESS_DEFAULTS.relaunch_attempts,
    launch_mode: "off",
    autolaunch: false,
    schedules: null,
  };
}

// ---- names ----
// Each place a process's name is shown or checked has its own rule; they stand here side by side.

/** A name that is not blank once trimmed; a launch mode other than "off" needs one. */
export function hasName(entry: ProcessEntry): boolean {
  return textOf(entry.name).trim() !== "";
}

/** In the process list: the name when it is a non-empty text, else the default name. */
export function shownName(entry: ProcessEntry): string {
  return typeof entry.name === "string" && entry.name !== "" ? entry.name : DEFAULT_PROCESS_NAME;
}

/** In confirmations: the name, or "this process" when it is blank. */
export function confirmName(entry: ProcessEntry): string {
  return hasName(entry) ? textOf(entry.name) : "this process";
}

/** In kill and restart messages: the name, or the id when there is no name at all (an empty name stays empty). */
export function actionName(entry: ProcessEntry): string {
  return textOf(entry.name ?? entry.id);
}

/** `base`, or `base N` with the smallest free N from 2; names are compared trimmed. */
export function uniqueName(entries: readonly ProcessEntry[], base: string = DEFAULT_PROCESS_NAME): string {
  const taken = new Set(entries.map((entry) => textOf(isRecord(entry) ? entry.name : undefined).trim()));
  if (!taken.has(base)) return base;
  for (let n = 2; ; n++) if (!taken.has(`${base} ${n}`)) return `${base} ${n}`;
}

/** `base (copy)`, or `base (copy N)` with the smallest free N from 2; names are compared as they are. */
export function copyName(names: readonly string[], base: string): string {
  const taken = new Set(names);
  if (!taken.has(`${base} (copy)`)) return `${base} (copy)`;
  for (let n = 2; ; n++) if (!taken.has(`${base} (copy ${n})`)) return `${base} (copy ${n})`;
}

export function appendProcess(config: MachineConfig, entry: ProcessEntry): MachineConfig {
  return withProcesses(config, [...processesOf(config), entry]);
}

export function removeProcess(config: MachineConfig, id: string): MachineConfig {
  return withProcesses(
    config,
    processesOf(config).filter((entry) => !(isRecord(entry) && entry.id === id)),
  );
}

export function moveProcess(config: MachineConfig, id: string, to: number): MachineConfig {
  const list = processesOf(config);
  const from = list.findIndex((entry) => isRecord(entry) && entry.id === id);
  if (from < 0 || !Number.isInteger(to) || to < 0 || to >= list.length || to === from) return config;
  const next = list.slice();
  const [entry] = next.splice(from, 1);
  next.splice(to, 0, entry);
  return withProcesses(config, next);
}

export function duplicateProcess(config: MachineConfig, id: string, newId: string): MachineConfig {
  const list = processesOf(config);
  const source = list.find((entry) => isRecord(entry) && entry.id === id);
  if (!source) throw noLongerInConfig(id);
  const copy = deepCopy(source);
  copy.id = newId;
  if (Object.hasOwn(copy, "processId")) copy.processId = newId;
  copy.name = copyName(
    list.map((entry) => textOf(isRecord(entry) ? entry.name : undefined)),
    textOf(source.name),
  );
  copy.launch_mode = "off";
  if (Object.hasOwn(copy, "autolaunch")) copy.autolaunch = false;
  return withProcesses(config, [...list, copy]);
}
