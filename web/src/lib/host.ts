// The console's commands to the desktop host, the host events it follows, and the small
// building blocks on top of them. Everything goes through the shell's script interface.

import { useEffect, useRef, useState } from "react";
import { isRecord } from "../models/record";
import { isAppearance, isThemeChoice, type Appearance, type ThemeChoice } from "../models/appearance";
import { DEFAULT_DETAIL_SECTIONS, type DetailSections } from "../models/detailSections";
import { errorText } from "../models/errorText";
import type { StagedScreenshot, StagedVideo } from "../models/feedback";
import type { ServiceStatus } from "../models/serviceStatusModel";
import { invoke, invokeRaw, invokeWithBody, invokeWithJsonArgs, listen, listenShared, type UnlistenFn } from "./shell";
import { SERVICE_HOSTS } from "../models/serviceHosts";

export type { StagedScreenshot, StagedVideo };
export { errorText, isAppearance, isThemeChoice, DEFAULT_DETAIL_SECTIONS };
export type { Appearance, ThemeChoice, DetailSections, ServiceStatus };
export type { DetailSection } from "../models/detailSections";
export type { StatusFileInfo } from "../models/serviceStatusModel";

// ---- paths and service endpoints ----

/** Data-root-relative paths of the agent files the page reads and writes. */
export const DATA_PATHS = {
  config: "config/config.json",
  appStates: "tmp/app_states.json",
  serviceStatus: "tmp/service_status.json",
} as const;

export { SERVICE_HOSTS };

export const PROD_ORIGIN = `https://${SERVICE_HOSTS.production}`;
export const DEV_ORIGIN = `https://${SERVICE_HOSTS.development}`;
export const DOCS_URL = `${PROD_ORIGIN}/docs`;

// ---- records the host sends ----

export type WatchedFile = "config" | "app_states" | "service_status";

export interface FileChanged {
  file: WatchedFile;
  path: string;
  at: number;
}

export interface SecondInstance {
  argv: string[];
  cwd: string;
}

export type LockOutcome = "acquired" | "abandoned" | "timeout" | "unavailable";

export interface WriteReport {
  lock: LockOutcome;
  waitedMs: number;
  attempts: number;
  bytes: number;
}

export interface ServiceAction {
  method: "noop" | "scm" | "elevated";
  stateBefore: string;
}

export interface TerminateOutcome {
  method: "not_found" | "wm_close" | "terminated";
  waitedMs: number;
  windowsClosed: number;
  imagePath: string | null;
}

export type LogLevel = "error" | "warn" | "info" | "debug";

// ---- checks of host answers ----
// Each gives undefined for an answer it cannot use; the checks of one command stand beside it.

export const decodeBoolean = (answer: unknown): boolean | undefined =>
  typeof answer === "boolean" ? answer : undefined;

/** A yes or no, or unknown (null) for anything else. */
export const decodeKnown = (answer: unknown): boolean | null => (typeof answer === "boolean" ? answer : null);

export const decodeText = (answer: unknown): string | undefined => (typeof answer === "string" ? answer : undefined);

// ---- commands ----

export const openQuarvelPath = (path: string) => invoke<void>("open_quarvel_path", { path });
export const openExternalUrl = (url: string) => invoke<void>("open_external_url", { url });
export const launchArgs = () => invoke<string[]>("launch_args");
/** Leaves `flag` out of later launch_args answers: its request is being answered. */
export const takeLaunchFlag = (flag: string) => invoke<null>("take_launch_flag", { flag });
export const hostname = () => invoke<string>("hostname");

export const startupLinkEnabled = () => invoke<boolean>("startup_link_enabled");
export const setStartupLink = (enabled: boolean) => invoke<boolean>("set_startup_link", { enabled });

export const kelpoViewerInstalled = () => invoke<boolean>("kelpo_viewer_installed");
export const openKelpoViewer = () => invoke<void>("open_kelpo_viewer");

export const screenRecordingGranted = () => invoke<boolean | null>("screen_recording_granted");
export const openScreenRecordingSettings = () => invoke<void>("open_screen_recording_settings");
export const accessibilityGranted = () => invoke<boolean | null>("accessibility_granted");
export const requestAccessibility = () => invoke<void>("request_accessibility");
export const clipboardSharing = () => invoke<boolean | null>("clipboard_sharing");
export const requestClipboardSharing = () => invoke<void>("request_clipboard_sharing");

export const readQuarvelJson = <T = unknown>(path: string) => invoke<T>("read_quarvel_json", { path });
export const writeQuarvelJson = (path: string, json: unknown) =>
  invoke<WriteReport>("write_quarvel_json", { path, json });

/** Reads a data file and resolves with its JSON text as the host sent it (numbers as written). */
export const readQuarvelJsonText = (path: string) => invokeRaw("read_quarvel_json", { path });

/** Writes a data file whose whole document the caller has already written as JSON text. */
export function writeQuarvelJsonText(path: string, jsonText: string): Promise<WriteReport> {
  return invokeWithJsonArgs<WriteReport>("write_quarvel_json", `{"path":${JSON.stringify(path)},"json":${jsonText}}`);
}

export const serviceStatus = () => invoke<ServiceStatus>("service_status");
export const serviceStart = (allowElevation: boolean) => invoke<ServiceAction>("service_start", { allowElevation });
export const serviceStop = () => invoke<ServiceAction>("service_stop");
/** macOS and Linux hosts only; the Windows host has no such command. */
export const serviceRestart = () => invoke<void>("service_restart");

/** The host left a PID alone: it could not take it for the expected program. */
export class TerminateRefusal extends Error {
  /** The host's stable name of the reason: "own_process", "other_program" or "unidentified". */
  readonly refusal: string;

  constructor(refusal: string, message: string) {
    super(message);
    this.name = "TerminateRefusal";
    this.refusal = refusal;
  }
}

/** Ends a process by its id; fails with a TerminateRefusal when the host leaves the id alone. */
export async function terminatePid(
  pid: number,
  expectedExe: string,
  gracefulTimeoutMs: number | null = null,
): Promise<TerminateOutcome> {
  const answer = await invoke<unknown>("terminate_pid", { pid, expectedExe, gracefulTimeoutMs, answerRefusals: true });
  if (isRecord(answer) && answer.method === "refused") {
    throw new TerminateRefusal(String(answer.refusal ?? ""), String(answer.error ?? "the host refused to terminate the process"));
  }
  return answer as TerminateOutcome;
}

export const sidebarWidth = () => invoke<number>("sidebar_width");
export const setSidebarWidth = (width: number) => invoke<number>("set_sidebar_width", { width });
export const sidebarCollapsed = () => invoke<boolean>("sidebar_collapsed");
export const setSidebarCollapsed = (collapsed: boolean) => invoke<boolean>("set_sidebar_collapsed", { collapsed });
export const detailSections = () => invoke<DetailSections>("detail_sections");
export const setDetailSection = (section: keyof DetailSections, open: boolean) =>
  invoke<boolean>("set_detail_section", { section, open });

const DETAIL_SECTION_KEYS: readonly (keyof DetailSections)[] = ["whatToRun", "whenToRun", "howToRun"];

/** The remembered sections; a key that does not hold a boolean keeps its default. */
export function decodeDetailSections(answer: unknown): DetailSections {
  const record = isRecord(answer) ? answer : {};
  const sections = { ...DEFAULT_DETAIL_SECTIONS };
  for (const key of DETAIL_SECTION_KEYS) {
    const value = record[key];
    if (typeof value === "boolean") sections[key] = value;
  }
  return sections;
}

export const appearanceTheme = () => invoke<ThemeChoice>("appearance_theme");
export const setAppearanceTheme = (theme: ThemeChoice) => invoke<ThemeChoice>("set_appearance_theme", { theme });
export const resolvedAppearance = () => invoke<Appearance>("resolved_appearance");

export const decodeThemeChoice = (answer: unknown): ThemeChoice | undefined =>
  isThemeChoice(answer) ? answer : undefined;

export const decodeAppearance = (answer: unknown): Appearance | undefined => (isAppearance(answer) ? answer : undefined);

/** Resolves with the run id. */
export const agentCliStart = (mode: string, payload: unknown = null, server: string | null = null) =>
  invoke<string>("agent_cli_start", { mode, payload, server });
export const agentCliCancel = (run: string) => invoke<boolean>("agent_cli_cancel", { run });

export const stageIssueScreenshot = (path: string) => invoke<StagedScreenshot>("stage_issue_screenshot", { path });
export const stageIssueScreenshotBytes = (bytes: Uint8Array | ArrayBuffer) =>
  invokeWithBody<StagedScreenshot>("stage_issue_screenshot", bytes);
export const stageIssueVideo = (path: string, room: number) => invoke<StagedVideo>("stage_issue_video", { path, room });
/** Resolves with the number of files removed. */
export const discardIssueScreenshots = (ids: string[]) => invoke<number>("discard_issue_screenshots", { ids });

/** Logs a line in the host's log. Never fails: a failure is swallowed. */
export async function logEvent(level: LogLevel | string, message: string): Promise<void> {
  try {
    await invoke<void>("log_event", { level, message });
  } catch {
    // Logging must never break the flow that logs.
  }
}

// ---- events ----

export const FILE_CHANGED_EVENT = "quarvel://file-changed";
export const SECOND_INSTANCE_EVENT = "quarvel://second-instance";
export const APPEARANCE_RESOLVED_EVENT = "appearance-resolved";

export function onFileChanged(handler: (payload: FileChanged) => void): Promise<UnlistenFn> {
  return listenShared<FileChanged>(FILE_CHANGED_EVENT, (payload) => handler(payload));
}

export function onFileChangedFor(file: WatchedFile, handler: (payload: FileChanged) => void): Promise<UnlistenFn> {
  return onFileChanged((payload) => {
    if (payload?.file === file) handler(payload);
  });
}

export function onSecondInstance(handler: (payload: SecondInstance) => void): Promise<UnlistenFn> {
  return listen<SecondInstance>(SECOND_INSTANCE_EVENT, (payload) => handler(payload));
}

export function onAppearanceResolved(handler: (appearance: Appearance) => void): Promise<UnlistenFn> {
  return listen<Appearance>(APPEARANCE_RESOLVED_EVENT, (payload) => handler(payload));
}

// ---- building blocks ----

export type ServerChoice = "dev" | "prod";

/** The pairing server named by the first `--server` argument, when it is "dev" or "prod". */
export function parseServerFlag(argv: readonly string[]): ServerChoice | undefined {
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    let value: string | undefined;
    if (arg === "--server") value = argv[i + 1];
    else if (arg.startsWith("--server=")) value = arg.slice("--server=".length);
    else continue;
    return value === "dev" || value === "prod" ? value : undefined;
  }
  return undefined;
}

export { isServiceDown } from "../models/serviceStatusModel";

/**
 * Starts a host subscription inside an effect and returns the effect's cleanup, which ends it
 * also while it is still being registered. `live()` is false once the cleanup has run.
 */
export function subscribeForEffect(subscribe: (live: () => boolean) => Promise<UnlistenFn>): () => void {
  let gone = false;
  let unlisten: UnlistenFn | undefined;
  subscribe(() => !gone).then(
    (stop) => (gone ? stop() : (unlisten = stop)),
    () => undefined,
  );
  return () => {
    gone = true;
    unlisten?.();
  };
}

/** Calls `callback` once after each burst of change events for `file`. */
export function useFileChanged(file: WatchedFile, callback: () => void, quietMs = 80): void {
  const latest = useRef(callback);
  latest.current = callback;

  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const end = subscribeForEffect(() =>
      onFileChangedFor(file, () => {
        if (timer !== undefined) clearTimeout(timer);
        timer = setTimeout(() => {
          timer = undefined;
          latest.current();
        }, quietMs);
      }),
    );
    return () => {
      if (timer !== undefined) clearTimeout(timer);
      end();
    };
  }, [file, quietMs]);
}

const NO_ARGV: readonly string[] = Object.freeze([]);

export interface ArgvFlag {
  armed: boolean;
  /** The argument list that carried the flag, or an empty list. */
  argv: readonly string[];
  dismiss: () => void;
}

/**
 * Whether the launch arguments, or a later second start, carry `flag`. With `once`, the
 * launch's request is taken from the host when it arms, so a reloaded page does not act on it again.
 */
export function useArgvFlag(flag: string, { once = false }: { once?: boolean } = {}): ArgvFlag {
  const [argv, setArgv] = useState<readonly string[]>(NO_ARGV);

  useEffect(() => {
    let gone = false;
    launchArgs().then(
      (args) => {
        if (gone || !Array.isArray(args) || !args.includes(flag)) return;
        if (once) takeLaunchFlag(flag).catch(() => undefined);
        setArgv(args);
      },
      () => undefined,
    );
    const end = subscribeForEffect((live) =>
      onSecondInstance((payload) => {
        const args = payload?.argv;
        if (live() && Array.isArray(args) && args.includes(flag)) setArgv(args);
      }),
    );
    return () => {
      gone = true;
      end();
    };
  }, [flag, once]);

  const dismissRef = useRef(() => setArgv(NO_ARGV));
  return { armed: argv.length > 0, argv, dismiss: dismissRef.current };
}
