import { describe, expect, it } from "vitest";
import { terminateTip, type TerminateAction } from "./processStatus";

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
