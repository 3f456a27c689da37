import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { flushPromises, installFakeHost, removeFakeHost, type FakeHost } from "../../lib/host.testing";
import { AGENT_CLI_EVENT, runHelperMode } from "./helperRun";

let host: FakeHost;
beforeEach(() => {
  host = installFakeHost();
});
afterEach(removeFakeHost);

type Payload = { run: string; stream: string; line: string | null; code: number | null };
const out = (run: string, line: string): Payload => ({ run, stream: "stdout", line, code: null });
const err = (run: string, line: string): Payload => ({ run, stream: "stderr", line, code: null });
const exit = (run: string, code: number | null): Payload => ({ run, stream: "exit", line: null, code });

/** Starts a run whose host emits `early` before answering the start with the id "reboot-now-1". */
async function start(early: unknown[] = []) {
  host.on("agent_cli_start", () => {
    for (const payload of early) host.emit(AGENT_CLI_EVENT, payload);
    return "reboot-now-1";
  });
  const result = runHelperMode("reboot-now").then(
    () => "ok",
    (e: Error) => e.message,
  );
  await flushPromises(10);
  return result;
}

describe("runHelperMode", () => {
  it.each([
    ["done and exit 0, seen before the start answered", [out("reboot-now-1", ' {"event":"done","value":{}} '), exit("reboot-now-1", 0)], [], "ok"],
    ["an error event wins over exit 0", [], [out("reboot-now-1", '{"event":"error","value":"shutdown refused"}'), exit("reboot-now-1", 0)], "shutdown refused"],
    ["an error value that is no text", [], [out("reboot-now-1", '{"event":"error","value":5}'), exit("reboot-now-1", 0)], "the agent helper failed"],
    ["no terminal event: the last three non-empty standard-error lines", [],
      ["a", "b", "", "c", "d"].map((l) => err("reboot-now-1", l)).concat([exit("reboot-now-1", 0)]), "b\nc\nd"],
    ["done but a non-zero exit", [], [out("reboot-now-1", '{"event":"done"}'), exit("reboot-now-1", 2)], "the agent helper exited with code 2"],
    ["no code and no output", [], [exit("reboot-now-1", null)], "the agent helper exited with code unknown"],
    ["another run's events are dropped", [], [out("other-2", '{"event":"error","value":"x"}'), exit("other-2", 1),
      out("reboot-now-1", '{"event":"done"}'), exit("reboot-now-1", 0)], "ok"],
  ])("%s", async (_name, early, later, expected) => {
    const result = start(early);
    await flushPromises(10);
    for (const payload of later) host.emit(AGENT_CLI_EVENT, payload);
    expect(await result).toBe(expected);
    expect(host.listenerCount(AGENT_CLI_EVENT)).toBe(0);
  });

  it("a failed start fails with the host's text and leaves no listener", async () => {
    host.on("agent_cli_start", () => {
      throw "python/python.exe is missing";
    });
    await expect(runHelperMode("dismiss-reboot")).rejects.toThrow("python/python.exe is missing");
    expect(host.listenerCount(AGENT_CLI_EVENT)).toBe(0);
    expect(host.callsOf("agent_cli_start")[0].args).toEqual({ mode: "dismiss-reboot", payload: null, server: null });
  });
});
