// What the footer and other views derive from the service's state, its status file and
// config.json: the connection state with its sentence, the site, and the environment badge.

import { SERVICE_HOSTS } from "./serviceHosts";
import { isSet } from "./jsonValue";
import { isRecord } from "./record";

export interface StatusFileInfo {
  exists: boolean;
  ageSecs: number | null;
  stale: boolean;
}

/** The service manager's answer about the agent's service. */
export interface ServiceStatus {
  installed: boolean;
  running: boolean;
  /** "stopped", "start_pending", "stop_pending", "running", "continue_pending", "pause_pending", "paused" or "unknown". */
  state: string;
  /** "boot_start", "system_start", "auto_start", "on_demand", "disabled" or "unknown". */
  startType: string;
  statusFile: StatusFileInfo;
}

/** Not installed, not running, or its status file is stale. */
export function isServiceDown(status: ServiceStatus): boolean {
  return !status.installed || !status.running || status.statusFile?.stale === true;
}

export type Tone = "ok" | "warn" | "error" | "muted";

export interface ConnectionStatus {
  label: string;
  tone: Tone;
  detail: string | null;
  serviceDown: boolean;
}


const section = (doc: unknown, key: string): Record<string, unknown> => {
  const value = isRecord(doc) ? doc[key] : undefined;
  return isRecord(value) ? value : {};
};

const textOf = (value: unknown): string => (typeof value === "string" ? value : isSet(value) ? String(value) : "");

/** The configuration's site id when set, else the status file's, else "". */
export function machineSiteId(config: unknown, statusFile: unknown): string {
  const fromConfig = section(config, "firebase").site_id;
  if (isSet(fromConfig)) return textOf(fromConfig);
  const fromStatus = section(statusFile, "firebase").site_id;
  return isSet(fromStatus) ? textOf(fromStatus) : "";
}

function statusFileNamesMachineSite(config: unknown, statusFile: unknown): boolean {
  const siteId = section(statusFile, "firebase").site_id;
  return isSet(siteId) && textOf(siteId) === machineSiteId(config, statusFile);
}

export function siteName(config: unknown, statusFile: unknown): string {
  const name = section(statusFile, "firebase").site_name;
  if (isSet(name) && statusFileNamesMachineSite(config, statusFile)) return textOf(name);
  return machineSiteId(config, statusFile);
}

export function scheduleTimezone(config: unknown, statusFile: unknown): string {
  const zone = section(statusFile, "firebase").schedule_timezone;
  if (isSet(zone) && statusFileNamesMachineSite(config, statusFile)) return textOf(zone);
  return "";
}

/** Null while no configuration is loaded. */
/** The status file's `firebase.connected` is exactly true. */
export function reportsConnected(statusFile: unknown): boolean {
  return section(statusFile, "firebase").connected === true;
}

export function isPaired(config: unknown): boolean | null {
  if (config === null || config === undefined) return null;
  const firebase = section(config, "firebase");
  return isSet(firebase.enabled) && isSet(firebase.site_id);
}

const messageOr = (health: Record<string, unknown>, fallback: string): string => {
  const message = health.error_message;
  if (message === undefined || message === null) return fallback;
  return typeof message === "string" ? message : String(message);
};

export function connectionStatus(
  status: ServiceStatus | null | undefined,
  statusFile: unknown,
  config: unknown,
): ConnectionStatus {
  if (!status) return { label: "checking", tone: "muted", detail: null, serviceDown: false };
  if (isServiceDown(status)) {
    const detail = !status.installed
      ? "QuarvelService is not installed on this machine"
      : status.running && status.statusFile?.stale === true
        ? "the service is running but has not written its status file for over two minutes"
        : "nothing is supervising this machine right now";
    return { label: "service not running", tone: "error", detail, serviceDown: true };
  }
  if (config !== null && config !== undefined) {
    const firebase = section(config, "firebase");
    if (!isSet(firebase.enabled)) {
      return {
        label: "disabled",
        tone: "muted",
        detail: "cloud features are turned off in config.json",
        serviceDown: false,
      };
    }
    if (!isSet(firebase.site_id)) {
      return {
        label: "removed from site",
        tone: "error",
        detail: "this machine is no longer assigned to a site",
        serviceDown: false,
      };
    }
  }
  if (isSet(section(statusFile, "firebase").connected)) {
    return { label: "connected", tone: "ok", detail: null, serviceDown: false };
  }
  const health = section(statusFile, "health");
  if (health.error_code === "auth_error") {
    return {
      label: "authentication required",
      tone: "warn",
      detail: messageOr(health, "the service could not authenticate with quarvel"),
      serviceDown: false,
    };
  }
  return {
    label: "disconnected",
    tone: "error",
    detail: messageOr(health, "the service is running but not reaching quarvel"),
    serviceDown: false,
  };
}

export interface StatusSentence {
  before: string;
  after: string;
}

/** The texts shown before and after the label. */
export function statusSentence(
  connection: Pick<ConnectionStatus, "label">,
  site: string,
  hostName: string | null | undefined,
): StatusSentence {
  if (!hostName) return { before: "", after: site ? ` \u00b7 ${site}` : "" };
  switch (connection.label) {
    case "connected":
      return { before: `${hostName} is `, after: site ? ` to ${site}` : "" };
    case "disconnected":
      return { before: `${hostName} is `, after: site ? ` from ${site}` : "" };
    case "service not running":
      return { before: "", after: ` on ${hostName}` };
    case "removed from site":
      return { before: `${hostName} was `, after: "" };
    case "authentication required":
      return { before: "", after: ` for ${hostName}` };
    default:
      return { before: "", after: "" };
  }
}

/** How long an update marker blocks the automatic start. */
export const UPDATE_MARKER_MAX_AGE_MS = 600_000;

const LOCAL_DATE_TIME = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::(\d{2})(\.\d+)?)?$/;

/** Parses an ISO 8601 date and time; without a zone it is local time. NaN when it does not parse. */
function parseDateTime(text: string): number {
  const local = LOCAL_DATE_TIME.exec(text);
  if (local) {
    const [, y, mo, d, h, mi, s, frac] = local;
    const date = new Date(+y, +mo - 1, +d, +h, +mi, s ? +s : 0, frac ? Math.floor(parseFloat(frac) * 1000) : 0);
    // Rejects rolled-over fields such as a 31st of February.
    if (date.getMonth() !== +mo - 1 || date.getDate() !== +d || date.getHours() !== +h) return NaN;
    return date.getTime();
  }
  if (!/^\d{4}-\d{2}-\d{2}T/.test(text)) return NaN;
  return Date.parse(text);
}

/** True while the agent's update began less than ten minutes ago. */
export function isUpdateInProgress(marker: unknown, nowMs: number): boolean {
  const startedAt = isRecord(marker) ? marker.started_at : undefined;
  if (typeof startedAt !== "string") return false;
  const start = parseDateTime(startedAt.replace(" ", "T"));
  if (Number.isNaN(start)) return false;
  const elapsed = nowMs - start;
  return elapsed >= 0 && elapsed < UPDATE_MARKER_MAX_AGE_MS;
}

/** The host (with its port when named) of a URL, or "" for an empty text or no URL. */
export function urlHost(text: string): string {
  if (!text) return "";
  try {
    return new URL(text).host;
  } catch {
    return "";
  }
}

/** Null for "" and the production host, "dev" for the development host, else the host itself. */
export function badgeForHost(host: string): string | null {
  if (!host || host === SERVICE_HOSTS.production) return null;
  if (host === SERVICE_HOSTS.development) return "dev";
  return host;
}

export function serverHost(server: string): string {
  if (server === "prod") return SERVICE_HOSTS.production;
  if (server === "dev") return SERVICE_HOSTS.development;
  return "";
}

/** The short label of a non-production server, or null. */
export function environmentBadge(config: unknown): string | null {
  if (config === null || config === undefined) return null;
  const apiBase = section(config, "firebase").api_base;
  const host = typeof apiBase === "string" ? urlHost(apiBase) : "";
  if (host) return badgeForHost(host);
  const environment = isRecord(config) ? config.environment : undefined;
  if (typeof environment !== "string" || environment === "" || environment === "production") return null;
  if (environment === "development") return "dev";
  return environment;
}
