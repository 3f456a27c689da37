import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { AGENT_CLI_EVENT, STOPPED_WAITING, failureText, parseHelperLine, runHelper, startHelperRun, type HelperEvent } from "./agentHelper";
import { FakeHost, flushPromises, installFakeHost, removeFakeHost } from "./host.testing";

let fake: FakeHost;

beforeEach(() => {
  fake = installFakeHost();
});

afterEach(() => removeFakeHost());

const out = (run: string, line: string) => ({ run, stream: "stdout", line, code: null });
const err = (run: string, line: string | null) => ({ run, stream: "stderr", line, code: null });
const exit = (run: string, code: number | null) => ({ run, stream: "exit", line: null, code });

describe("parseHelperLine", () => {
  it.each<[string, HelperEvent | undefined]>([
    ['  {"event":"status","value":"working"}  ', { event: "status", value: "working" }],
    ["plain log text", undefined],
    ['[{"event":"status","value":"x"}]', undefined],
    ['log: {"event":"status","value":"x"}', undefined],
    ['{"event":"status"', undefined],
    ['{"event":"status","value":3}', undefined],
    ['{"event":"other","value":"x"}', undefined],
    ['{"event":"phrase","value":{}}', undefined],
    ['{"event":"phrase","value":{"pairPhrase":""}}', undefined],
    [
      '{"event":"phrase","value":{"pairPhrase":"blue-fox","pairingUrl":7}}',
      { event: "phrase", value: { pairPhrase: "blue-fox", pairingUrl: "", verificationUri: "", expiresIn: 600 } },
    ],
    ['{"event":"authorized"}', { event: "authorized", value: { siteId: "", serviceRestarted: true } }],
    [
      '{"event":"authorized","value":{"siteId":"s1","serviceRestarted":0}}',
      { event: "authorized", value: { siteId: "s1", serviceRestarted: true } },
    ],
    ['{"event":"authorized","value":{"serviceRestarted":null}}', { event: "authorized", value: { siteId: "", serviceRestarted: true } }],
    ['{"event":"authorized","value":{"serviceRestarted":false}}', { event: "authorized", value: { siteId: "", serviceRestarted: false } }],
    ['{"event":"done","value":"text"}', { event: "done", value: {} }],
    ['{"event":"done","value":{"deregistered":false}}', { event: "done", value: { deregistered: false } }],
    ['{"event":"error","value":5}', { event: "error", value: "the agent helper failed" }],
  ])("%s", (line, expected) => {
    expect(parseHelperLine(line)).toEqual(expected);
  });
});

describe("startHelperRun", () => {
  it("handles events that arrive before the start answers, in order, before later ones", async () => {
    let answer: (id: string) => void = () => undefined;
    fake.on("agent_cli_start", () => new Promise<string>((resolve) => (answer = resolve)));
    const seen: HelperEvent[] = [];
    const started = startHelperRun("join", { server: "dev", onEvent: (e) => seen.push(e) });
    await flushPromises();
    expect(fake.callsOf("agent_cli_start")[0].args).toEqual({ mode: "join", payload: null, server: "dev" });

    fake.emit(AGENT_CLI_EVENT, out("join-1", '{"event":"status","value":"one"}'));
    fake.emit(AGENT_CLI_EVENT, out("other-9", '{"event":"status","value":"foreign"}'));
    fake.emit(AGENT_CLI_EVENT, err("join-1", "early warning"));
    fake.emit(AGENT_CLI_EVENT, out("join-1", '{"event":"status","value":"two"}'));
    answer("join-1");
    const run = await started;
    fake.emit(AGENT_CLI_EVENT, out("join-1", '{"event":"status","value":"three"}'));
    fake.emit(AGENT_CLI_EVENT, out("join-1", '{"event":"authorized","value":{"siteId":"s"}}'));
    fake.emit(AGENT_CLI_EVENT, out("join-1", '{"event":"error","value":"lost it"}'));
    fake.emit(AGENT_CLI_EVENT, err("join-1", null));
    fake.emit(AGENT_CLI_EVENT, exit("join-1", 0));
    fake.emit(AGENT_CLI_EVENT, out("join-1", '{"event":"status","value":"after exit"}'));

    expect(seen.map((e) => (e.event === "status" ? e.value : e.event))).toEqual([
      "one",
      "two",
      "three",
      "authorized",
      "error",
    ]);
    await expect(run.completed).resolves.toEqual({
      code: 0,
      terminal: { event: "error", value: "lost it" },
      stderr: "early warning\n\n",
    });
    await flushPromises();
    expect(fake.listenerCount(AGENT_CLI_EVENT)).toBe(0);
  });

  it("fails with the start's failure unchanged and leaves no listener behind", async () => {
    fake.on("agent_cli_start", () => {
      throw "the agent's python was not found";
    });
    await expect(startHelperRun("leave")).rejects.toBe("the agent's python was not found");
    await flushPromises();
    expect(fake.listenerCount(AGENT_CLI_EVENT)).toBe(0);
  });

  it("cancel asks the host and ignores its failure; the run still ends by its exit", async () => {
    fake.on("agent_cli_start", () => "leave-2");
    fake.on("agent_cli_cancel", () => {
      throw "gone";
    });
    const run = await startHelperRun("leave");
    run.cancel();
    await flushPromises();
    expect(fake.callsOf("agent_cli_cancel")[0].args).toEqual({ run: "leave-2" });
    fake.emit(AGENT_CLI_EVENT, exit("leave-2", 1));
    await expect(run.completed).resolves.toMatchObject({ code: 1, terminal: null });
  });

  it("tells of every line, and stops waiting when the signal fires: cancelled, completed, later lines ignored", async () => {
    fake.on("agent_cli_start", () => "leave-3").on("agent_cli_cancel", () => true);
    const controller = new AbortController();
    let lines = 0;
    const run = await startHelperRun("leave", { signal: controller.signal, onActivity: () => lines++ });
    fake.emit(AGENT_CLI_EVENT, out("leave-3", "plain text"));
    fake.emit(AGENT_CLI_EVENT, err("leave-3", "warning"));
    fake.emit(AGENT_CLI_EVENT, out("other-1", "not ours"));
    expect(lines).toBe(2);
    controller.abort();
    await expect(run.completed).resolves.toMatchObject({ code: null, stoppedWaiting: true, stderr: "warning\n" });
    expect(fake.callsOf("agent_cli_cancel")[0].args).toEqual({ run: "leave-3" });
    fake.emit(AGENT_CLI_EVENT, err("leave-3", "late"));
    expect(lines).toBe(2);
  });

  it("runHelper fails with the stopped-waiting text", async () => {
    fake.on("agent_cli_start", () => "reboot-now-4").on("agent_cli_cancel", () => true);
    const controller = new AbortController();
    const result = runHelper("reboot-now", { signal: controller.signal });
    await flushPromises(10);
    controller.abort();
    await expect(result).rejects.toThrow(STOPPED_WAITING);
  });
});

describe("runHelper", () => {
  const finish = async (events: object[]) => {
    fake.on("agent_cli_start", () => "reboot-now-1");
    const result = runHelper("reboot-now");
    await flushPromises(10);
    for (const e of events) fake.emit(AGENT_CLI_EVENT, e);
    return result;
  };
  const id = "reboot-now-1";

  it.each([
    ["error even with code 0", [out(id, '{"event":"error","value":"no"}'), exit(id, 0)], "no"],
    [
      "no terminal event: last three non-empty stderr lines",
      [...["a", "b", "", "c", "d"].map((l) => err(id, l)), exit(id, 0)],
      "b\nc\nd",
    ],
    ["null code, nothing else", [exit(id, null)], "the agent helper exited with code unknown"],
    ["done but code 2", [out(id, '{"event":"done"}'), exit(id, 2)], "the agent helper exited with code 2"],
  ])("fails: %s", async (_name, events, message) => {
    await expect(finish(events)).rejects.toThrow(new Error(message));
  });

  it("gives the outcome of a run with a terminal event and code 0", async () => {
    await expect(finish([out(id, '{"event":"done","value":{"ok":1}}'), exit(id, 0)])).resolves.toEqual({
      code: 0,
      terminal: { event: "done", value: { ok: 1 } },
      stderr: "",
    });
  });

  it("failureText of blank standard error names the code", () => {
    expect(failureText({ code: 3, terminal: null, stderr: "  \n" })).toBe("the agent helper exited with code 3");
  });
});
