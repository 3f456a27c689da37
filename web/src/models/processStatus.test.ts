import { describe, expect, it } from "vitest";
import { APP_STATUSES, type AppStatus } from "./appStateModel";
import { statusLabel, statusLook, terminateTip, type TerminateAction } from "./processStatus";

describe("terminateTip", () => {
  it.each<[TerminateAction, boolean, boolean, string]>([
    ["restart", true, true, "restart — waiting for the kill or restart under way"],
    ["restart", false, true, "restart — stop it and let the service start it again"],
    ["restart", false, false, "restart — nothing to restart while this process is stopped"],
    ["kill", true, false, "kill — waiting for the kill or restart under way"],
    ["kill", false, true, "kill — terminate it now, without a crash alert"],
    ["kill", false, false, "kill — nothing to terminate while this process is stopped"],
  ])("%s, terminating %s, active %s: %s", (action, terminating, active, tip) => {
    expect(terminateTip(action, { terminating, active, label: "stopped" })).toBe(tip);
  });
});

describe("status display", () => {
  const IDLE_DOT = "border border-muted-foreground/80 bg-transparent";
  // status: label, dot, text.
  const TABLE: Record<AppStatus, [string, string, string]> = {
    RUNNING: ["running", "bg-success", "text-success"],
    LAUNCHING: ["launching", "bg-warning", "text-warning"],
    RESTARTING: ["restarting", "bg-warning", "text-warning"],
    STALLED: ["stalled", "bg-accent-warm", "text-accent-warm"],
    QUEUED: ["queued", "bg-accent-warm", "text-accent-warm"],
    LAUNCH_FAILED: ["failed", "bg-danger", "text-danger"],
    KILLED: ["killed", "bg-danger", "text-danger"],
    STOPPED: ["stopped", "bg-danger", "text-danger"],
    INACTIVE: ["inactive", IDLE_DOT, "text-muted-foreground"],
  };

  it.each(APP_STATUSES.map((status) => [status, ...TABLE[status]]))("%s reads %j, dot %j, text %j", (status, label, dot, text) => {
    expect(statusLabel(status as AppStatus)).toBe(label);
    expect(statusLook(status as AppStatus)).toEqual({ dot, text });
  });

  it("an unknown status looks inactive", () => {
    expect(statusLook("SLEEPING" as AppStatus)).toEqual({ dot: IDLE_DOT, text: "text-muted-foreground" });
  });
});
