import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AGENT_CLI_EVENT } from "../lib/agentHelper";
import { FakeHost, flushPromises, installFakeHost, removeFakeHost } from "../lib/host.testing";
import { leaveThroughService, leaveWithServiceStopped, type LeaveResult } from "./leaveFlow";

/** A service manager stand-in: a stop ends in "stopped" unless the service is stuck. */
interface ServiceFake {
  installed: boolean;
  state: string;
  stuck?: boolean;
  stopFailure?: string;
  startFailure?: string;
}

let fake: FakeHost;
let service: ServiceFake;
let helperLines: object[];

const line = (value: object) => ({ run: "leave-1", stream: "stdout", line: JSON.stringify(value), code: null });
const exit = (code: number | null) => ({ run: "leave-1", stream: "exit", line: null, code });

beforeEach(() => {
  vi.useFakeTimers();
  fake = installFakeHost();
  service = { installed: true, state: "running" };
  helperLines = [line({ event: "status", value: "deregistering" }), line({ event: "done", value: { deregistered: true } }), exit(0)];
  fake
    .on("service_status", () => ({
      installed: service.installed,
      running: service.installed && service.state === "running",
      state: service.installed ? service.state : "unknown",
      startType: "auto_start",
      statusFile: { exists: true, ageSecs: 1, stale: false },
    }))
    .on("service_stop", () => {
      if (service.stopFailure) throw service.stopFailure;
      if (!service.stuck) service.state = "stopped";
      return { method: "scm", stateBefore: "running" };
    })
    .on("service_start", () => {
      if (service.startFailure) throw service.startFailure;
      service.state = "running";
      return { method: "elevated", stateBefore: "stopped" };
    })
    .on("log_event", () => null)
    .on("agent_cli_start", () => {
      // Lines sent before the start answers reach the run through its early buffer.
      for (const event of helperLines) fake.emit(AGENT_CLI_EVENT, event);
      return "leave-1";
    });
});

afterEach(() => {
  removeFakeHost();
  vi.useRealTimers();
});

const logLines = () => fake.callsOf("log_event").map((c) => `${c.args.level} ${c.args.message}`);
const sent = (cmd: string) => fake.callsOf(cmd).length;

async function runFlow(flow = leaveWithServiceStopped) {
  const statuses: string[] = [];
  const release = vi.fn();
  const hold = vi.fn(() => release);
  let result: LeaveResult | undefined;
  void flow({ onStatus: (t) => statuses.push(t), hold }).then((r) => (result = r));
  for (let i = 0; i < 200 && result === undefined; i++) await vi.advanceTimersByTimeAsync(500);
  expect(hold).toHaveBeenCalledTimes(1);
  expect(release).toHaveBeenCalledTimes(1);
  return { result: result!, statuses };
}

describe("leave with the service stopped around it", () => {
  it.each([
    ["running", true, true],
    ["start_pending", true, true],
    ["stopped", true, false],
    ["unknown (not installed)", false, false],
  ])("service %s: stops it first = %s", async (state, installed, stops) => {
    service = { installed, state };
    const { result, statuses } = await runFlow();
    expect(result).toEqual({ ok: true, failedStep: "stop", error: null, deregistered: true, serviceDown: false });
    expect(sent("service_stop")).toBe(stops ? 1 : 0);
    expect(sent("agent_cli_start")).toBe(1);
    expect(sent("service_start")).toBe(stops ? 1 : 0);
    expect(statuses).toContain("deregistering");
    if (!stops) expect(logLines()).toContain("info leave-site: service was already down, nothing to stop");
  });

  it("logs each step in order when it stops and starts the service", async () => {
    await runFlow();
    expect(logLines()).toEqual([
      "info leave-site: started",
      "info leave-site: service before the stop: running (installed=true)",
      "info leave-site: requesting the service stop",
      "info leave-site: stop requested via scm, waiting for the scm",
      "info leave-site: service stopped",
      "info leave-site: spawning the leave helper",
      "info leave-site: helper: deregistering",
      "info leave-site: helper finished, deregistered=true",
      "info leave-site: starting the service again",
      "info leave-site: service running again",
      "info leave-site: done",
    ]);
    expect(fake.callsOf("service_start")[0].args).toEqual({ allowElevation: true });
  });

  it.each([
    ["stop_pending", "stopping"],
    ["pause_pending", "pausing"],
    ["paused", "paused"],
    ["continue_pending", "resuming"],
  ])("service %s: fails the stop at once and changes nothing", async (state, shown) => {
    service = { installed: true, state };
    const { result } = await runFlow();
    const text = `the quarvel service is ${shown} — try again once it is running or stopped`;
    expect(result).toMatchObject({ ok: false, failedStep: "stop", error: text });
    expect([sent("service_stop"), sent("agent_cli_start"), sent("service_start")]).toEqual([0, 0, 0]);
    expect(logLines()).toContain(`error leave-site: stop failed: ${text} — nothing was changed`);
  });

  it("fails the stop when the service still runs after 45 seconds", async () => {
    service = { installed: true, state: "running", stuck: true };
    const started = Date.now();
    const { result } = await runFlow();
    expect(Date.now() - started).toBeGreaterThanOrEqual(45_000);
    expect(result).toMatchObject({
      ok: false,
      failedStep: "stop",
      error: "the service was still running after 45 seconds",
    });
    expect([sent("agent_cli_start"), sent("service_start")]).toEqual([0, 0]);
    expect(logLines()).toContain(
      "error leave-site: stop failed: the service was still running after 45 seconds — nothing was changed",
    );
  });

  it("names a declined administrator prompt at the stop in the user's words", async () => {
    service = { installed: true, state: "running", stopFailure: "Elevation was declined by the user" };
    const { result } = await runFlow();
    expect(result.error).toBe("the administrator prompt was declined or could not be shown");
    expect(sent("agent_cli_start")).toBe(0);
  });

  it("starts the service again after a failed helper and reports it down when the start fails", async () => {
    service = { installed: true, state: "running", startFailure: "elevation was declined" };
    helperLines = [line({ event: "error", value: "the site refused" }), exit(1)];
    const { result } = await runFlow();
    expect(result).toEqual({ ok: false, failedStep: "leave", error: "the site refused", deregistered: false, serviceDown: true });
    expect(sent("service_start")).toBe(1);
    expect(logLines()).toContain("error leave-site: the service did not come back up");
  });

  it("goes on 5 seconds after a terminal event when the helper hangs", async () => {
    service = { installed: true, state: "stopped" };
    helperLines = [line({ event: "done", value: { deregistered: false } })];
    const { result } = await runFlow();
    expect(result).toMatchObject({ ok: true, deregistered: false });
  });

  it("a helper that exits without a terminal event fails with its standard error", async () => {
    service = { installed: true, state: "stopped" };
    helperLines = [{ run: "leave-1", stream: "stderr", line: "Traceback: boom", code: null }, exit(0)];
    const { result } = await runFlow();
    expect(result).toMatchObject({ ok: false, failedStep: "leave", error: "Traceback: boom" });
  });
});

describe("leave carried out by the service", () => {
  it("runs only the helper and keeps silent status texts out", async () => {
    helperLines = [
      line({ event: "status", value: "restarting the service" }),
      line({ event: "status", value: "deregistering" }),
      line({ event: "done", value: {} }),
      exit(0),
    ];
    const { result, statuses } = await runFlow(leaveThroughService);
    await flushPromises();
    expect(result).toMatchObject({ ok: true, deregistered: true, serviceDown: false });
    expect(statuses).toEqual(["deregistering"]);
    expect([sent("service_stop"), sent("service_start")]).toEqual([0, 0]);
    expect(logLines()).toEqual([
      "info leave-site: started — the service carries it out",
      "info leave-site: service: deregistering",
      "info leave-site: done",
    ]);
  });
});
