import { describe, expect, it } from "vitest";
import type { ServiceStatus } from "../lib/host";
import {
  connectionStatus,
  environmentBadge,
  isPaired,
  isUpdateInProgress,
  machineSiteId,
  scheduleTimezone,
  siteName,
  statusSentence,
  urlHost,
} from "./serviceStatusModel";

const svc = (over: Partial<ServiceStatus> = {}, stale = false): ServiceStatus => ({
  installed: true,
  running: true,
  state: "running",
  startType: "auto_start",
  statusFile: { exists: true, ageSecs: 3, stale },
  ...over,
});
const paired = { firebase: { enabled: true, site_id: "riverside" } };

describe("connectionStatus", () => {
  it.each([
    ["no answer yet", null, { firebase: { connected: true } }, paired, "checking", "muted", null],
    ["not installed", svc({ installed: false, running: false }), {}, paired, "service not running", "error",
      "QuarvelService is not installed on this machine"],
    ["stopped", svc({ running: false, state: "stopped" }), {}, paired, "service not running", "error",
      "nothing is supervising this machine right now"],
    ["running, stale file", svc({}, true), { firebase: { connected: true } }, paired, "service not running", "error",
      "the service is running but has not written its status file for over two minutes"],
    ["disabled even with a site", svc(), {}, { firebase: { enabled: false, site_id: "x" } }, "disabled", "muted",
      "cloud features are turned off in config.json"],
    ["firebase not an object", svc(), {}, { firebase: "on" }, "disabled", "muted",
      "cloud features are turned off in config.json"],
    ["site id empty", svc(), {}, { firebase: { enabled: true, site_id: "" } }, "removed from site", "error",
      "this machine is no longer assigned to a site"],
    ["connected", svc(), { firebase: { connected: true } }, paired, "connected", "ok", null],
    ["no config: rules 3 and 4 skipped", svc(), { firebase: { connected: 1 } }, null, "connected", "ok", null],
    ["auth error, no message", svc(), { health: { error_code: "auth_error" } }, paired, "authentication required",
      "warn", "the service could not authenticate with quarvel"],
    ["auth error, empty message", svc(), { health: { error_code: "auth_error", error_message: "" } }, paired,
      "authentication required", "warn", ""],
    ["disconnected, null message", svc(), { health: { error_message: null } }, paired, "disconnected", "error",
      "the service is running but not reaching quarvel"],
    ["disconnected, message", svc(), { firebase: { connected: false }, health: { error_message: "timeout" } }, paired,
      "disconnected", "error", "timeout"],
  ])("%s", (_name, status, file, config, label, tone, detail) => {
    const result = connectionStatus(status, file, config);
    expect(result).toEqual({ label, tone, detail, serviceDown: label === "service not running" });
  });
});

describe("statusSentence", () => {
  it.each([
    ["connected", "Riverside", "FRONT-DESK-01", "FRONT-DESK-01 is ", " to Riverside"],
    ["connected", "", "FRONT-DESK-01", "FRONT-DESK-01 is ", ""],
    ["disconnected", "Riverside", "FRONT-DESK-01", "FRONT-DESK-01 is ", " from Riverside"],
    ["service not running", "Riverside", "FRONT-DESK-01", "", " on FRONT-DESK-01"],
    ["removed from site", "", "FRONT-DESK-01", "FRONT-DESK-01 was ", ""],
    ["authentication required", "Riverside", "FRONT-DESK-01", "", " for FRONT-DESK-01"],
    ["checking", "Riverside", "FRONT-DESK-01", "", ""],
    ["connected", "Riverside", null, "", " \u00b7 Riverside"],
    ["service not running", "", "", "", ""],
  ])("%s / site %j / host %j", (label, site, host, before, after) => {
    expect(statusSentence({ label }, site, host)).toEqual({ before, after });
  });
});

describe("site values", () => {
  const file = { firebase: { site_id: "riverside", site_name: "Riverside Showroom", schedule_timezone: "Europe/Oslo" } };
  it.each([
    ["config and file agree", paired, file, "riverside", "Riverside Showroom", "Europe/Oslo"],
    ["file names another site", { firebase: { enabled: true, site_id: "harbour" } }, file, "harbour", "harbour", ""],
    ["config without a site falls back to the file", { firebase: {} }, file, "riverside", "Riverside Showroom",
      "Europe/Oslo"],
    ["nothing anywhere", null, {}, "", "", ""],
  ])("%s", (_name, config, statusFile, id, name, zone) => {
    expect(machineSiteId(config, statusFile)).toBe(id);
    expect(siteName(config, statusFile)).toBe(name);
    expect(scheduleTimezone(config, statusFile)).toBe(zone);
  });

  it.each([
    [null, null],
    [{}, false],
    [{ firebase: { enabled: true, site_id: "" } }, false],
    [{ firebase: { enabled: 0, site_id: "a" } }, false],
    [{ firebase: { enabled: true, site_id: "a" } }, true],
  ])("isPaired(%j) is %j", (config, expected) => {
    expect(isPaired(config)).toBe(expected);
  });
});

describe("isUpdateInProgress", () => {
  const now = new Date(2026, 5, 1, 12, 0, 0).getTime();
  const at = (minutesAgo: number) => {
    const d = new Date(now - minutesAgo * 60_000);
    const p = (n: number) => String(n).padStart(2, "0");
    return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
  };
  it.each([
    ["just started", { started_at: at(0) }, true],
    ["nine minutes old", { started_at: at(9) }, true],
    ["a second short of ten minutes", { started_at: at(9 + 59 / 60) }, true],
    ["exactly ten minutes old", { started_at: at(10) }, false],
    ["eleven minutes old", { started_at: at(11) }, false],
    ["in the future", { started_at: at(-1) }, false],
    ["unparsable", { started_at: "yesterday noon" }, false],
    ["impossible date", { started_at: "2026-02-31 12:00:00" }, false],
    ["not a text", { started_at: now }, false],
    ["no marker", {}, false],
    ["not an object", null, false],
  ])("%s", (_name, marker, expected) => {
    expect(isUpdateInProgress(marker, now)).toBe(expected);
  });
});

describe("environment badge", () => {
  it.each([
    [null, null],
    [{ firebase: { api_base: "https://app.quarvel.example/api" } }, null],
    [{ firebase: { api_base: "https://dev.quarvel.example" }, environment: "staging" }, "dev"],
    [{ firebase: { api_base: "http://10.0.0.5:8080/v1" } }, "10.0.0.5:8080"],
    [{ firebase: { api_base: "not a url" }, environment: "staging" }, "staging"],
    [{ environment: "production" }, null],
    [{ environment: "development" }, "dev"],
    [{ environment: "" }, null],
    [{ environment: 3 }, null],
  ])("%j gives %j", (config, badge) => {
    expect(environmentBadge(config)).toBe(badge);
  });

  it("urlHost keeps the port and gives nothing for no URL", () => {
    expect(urlHost("https://example.test:8443/x")).toBe("example.test:8443");
    expect(urlHost("")).toBe("");
    expect(urlHost("example.test")).toBe("");
  });
});
