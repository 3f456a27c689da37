import { describe, expect, it, vi } from "vitest";
import { TerminateRefusal, type TerminateOutcome } from "../lib/host";
import type { AppStates } from "../models/appStateModel";
import type { ProcessEntry } from "../models/processModel";
import { killRestart, NoLiveInstanceError, type KillAction } from "./killRestart";

type Method = TerminateOutcome["method"];
/** What the fake host answers to one terminate request. */
type Answer = Method | "refuse" | "unopenable" | { fail: string };

const PLAYER: ProcessEntry = { id: "p1", name: "Player", exe_path: "C:\\Apps\\Player\\player.exe" };
const FULL = "C:\\Apps\\Player\\player.exe";

const refusal = (pid: number, exe: string) =>
  new TerminateRefusal("other_program", `pid ${pid} is running C:\\Other\\other.exe, not ${exe} — refusing to terminate it`);

const outcome = (method: Method): TerminateOutcome =>
  method === "not_found"
    ? { method, waitedMs: 0, windowsClosed: 0, imagePath: null }
    : { method, waitedMs: 120, windowsClosed: 1, imagePath: FULL };

/**
 * An in-memory run-state file and host. `answers[pid]` answers that PID's requests in turn
 * (the last answer repeats). Every step is logged: "read", "terminate <pid> <exe>" and
 * "write <pid>=<status>" for each entry a write changed.
 */
function setup(
  initial: AppStates,
  answers: Record<number, Answer[]> = {},
  { failWrites = [] as number[], failRead = false } = {},
) {
  const log: string[] = [];
  const world = { file: structuredClone(initial) };
  let writes = 0;

  const read = vi.fn(async () => {
    log.push("read");
    if (failRead) throw "could not read tmp/app_states.json";
    return structuredClone(world.file);
  });

  const mutate = vi.fn(async (change: (s: AppStates) => AppStates) => {
    writes += 1;
    const next = change(structuredClone(world.file));
    if (failWrites.includes(writes)) {
      log.push("write failed");
      throw "could not write tmp/app_states.json";
    }
    for (const key of new Set([...Object.keys(world.file), ...Object.keys(next)])) {
      if (JSON.stringify(world.file[key]) !== JSON.stringify(next[key])) log.push(`write ${key}=${next[key]?.status}`);
    }
    world.file = next;
    return next;
  });

  const asked: Record<number, number> = {};
  const terminate = vi.fn(async (pid: number, exe: string, grace: number | null): Promise<TerminateOutcome> => {
    log.push(`terminate ${pid} ${exe}`);
    expect(typeof pid).toBe("number");
    expect(grace).toBeNull();
    const list = answers[pid] ?? ["not_found"];
    const answer = list[Math.min(asked[pid] ?? 0, list.length - 1)];
    asked[pid] = (asked[pid] ?? 0) + 1;
    if (answer === "refuse") throw refusal(pid, exe);
    if (answer === "unopenable")
      throw new TerminateRefusal("unidentified", `could not open process ${pid}: Permission denied (0x0000000D)`);
    if (typeof answer === "object") throw answer.fail;
    return outcome(answer);
  });

  const warn = vi.fn((message: string) => log.push(`warn ${message}`));
  const run = (process: ProcessEntry, action: KillAction) =>
    killRestart(process, action, { read, mutate }, terminate, warn);
  return { log, world, read, mutate, terminate, warn, run };
}

const running: AppStates = {
  "200": { id: "p1", status: "RUNNING", timestamp: 40, extra: "kept" },
};

describe("expected executables", () => {
  it.each([[undefined], [""], ["   "]])("exe_path %j fails before anything is read or sent", async (exePath) => {
    const { run, read, terminate, mutate } = setup(running);
    await expect(run({ ...PLAYER, exe_path: exePath }, "kill")).rejects.toThrow(
      "Player has no exe path, so there is no way to identify its process",
    );
    expect(read).not.toHaveBeenCalled();
    expect(terminate).not.toHaveBeenCalled();
    expect(mutate).not.toHaveBeenCalled();
  });

  it("names the process by its id when it has no name", async () => {
    const { run } = setup(running);
    await expect(run({ id: "p1", name: null } as unknown as ProcessEntry, "restart")).rejects.toThrow(
      "p1 has no exe path",
    );
  });

  it.each<[string, string[]]>([
    ["C:\\Tools\\Runner\\start.bat", ["cmd.exe"]],
    ["C:\\Tools\\Runner\\START.CMD", ["cmd.exe"]],
    [FULL, [FULL]],
    ["  C:/Apps/player.exe ", ["C:/Apps/player.exe"]],
    ["player.exe", ["player.exe"]],
  ])("%j is tried with %j; a refused PID is no running instance", async (exePath, tried) => {
    for (const action of ["kill", "restart"] as const) {
      const { run, terminate, world } = setup(running, { 200: ["refuse"] });
      await expect(run({ ...PLAYER, exe_path: exePath }, action)).rejects.toBeInstanceOf(NoLiveInstanceError);
      expect(terminate.mock.calls.map(([, exe]) => exe)).toEqual(tried);
      expect(world.file).toEqual(running);
    }
  });
});

describe("terminating one PID", () => {
  it.each([
    "could not terminate process 200: Operation not permitted (0x00000001)",
    "process 200 did not exit within 3s of being terminated",
  ])("a failure after the PID was identified stops at once, leaving the states as read: %s", async (text) => {
    for (const action of ["kill", "restart"] as const) {
    const states: AppStates = { ...running, "100": { id: "p1", status: "RUNNING", timestamp: 10 } };
    const { run, log, world } = setup(states, { 200: [{ fail: text }], 100: ["terminated"] });
    await expect(run(PLAYER, action)).rejects.toBe(text);
    expect(log.filter((l) => l.startsWith("terminate"))).toEqual([`terminate 200 ${FULL}`]);
    expect(world.file).toEqual(states);
    }
  });

  it("fails when the fresh read fails", async () => {
    const { run, terminate } = setup(running, {}, { failRead: true });
    await expect(run(PLAYER, "restart")).rejects.toBe("could not read tmp/app_states.json");
    expect(terminate).not.toHaveBeenCalled();
  });
});

describe("walking the recorded PIDs", () => {
  const states: AppStates = {
    "100": { id: "p1", status: "STOPPED", timestamp: 50 },
    "200": { id: "p1", status: "RUNNING", timestamp: 40 },
    "300": { id: "p1", status: "LAUNCHING", timestamp: 45 },
    "400": { id: "other", status: "RUNNING", timestamp: 60 },
    "500": { id: "p1", status: "KILLED", timestamp: 50 },
  };

  it.each(["kill", "restart"] as const)("%s: active first, newest first; not_found goes on", async (action) => {
    const { run, terminate, world } = setup(states, { 300: ["not_found"], 200: ["not_found"], 500: ["wm_close"] });
    const result = await run(PLAYER, action);
    expect(result).toEqual({ pid: 500, method: "wm_close", marker: action === "kill" ? "KILLED" : "RESTARTING" });
    expect(terminate.mock.calls.map(([pid]) => pid)).toEqual([300, 200, 500]);
    // Entries of PIDs that were not found are as they were read.
    expect(world.file["300"]).toEqual(states["300"]);
    expect(world.file["200"]).toEqual(states["200"]);
  });

  it.each<[string, ProcessEntry, AppStates, string]>([
    ["no PIDs", PLAYER, { "400": states["400"] }, "Player"],
    ["every PID not_found", PLAYER, states, "Player"],
    ["no name key", { id: "p1", exe_path: FULL }, states, "p1"],
    ["a null name", { id: "p1", name: null, exe_path: FULL } as unknown as ProcessEntry, states, "p1"],
    ["an empty name", { id: "p1", name: "", exe_path: FULL }, states, ""],
  ])("%s: NoLiveInstanceError, states unchanged", async (_, process, initial, display) => {
    for (const action of ["kill", "restart"] as const) {
      const { run, world } = setup(initial);
      const error = await run(process, action).catch((e: unknown) => e);
      expect(error).toBeInstanceOf(NoLiveInstanceError);
      expect(error).toMatchObject({
        name: "NoLiveInstanceError",
        message: `no running instance of ${display} was found`,
      });
      expect(world.file).toEqual(initial);
    }
  });
});

describe("kill", () => {
  it("marks the entry KILLED after terminating, keeping its other keys", async () => {
    const { run, log, world } = setup(running, { 200: ["terminated"] });
    await expect(run(PLAYER, "kill")).resolves.toEqual({ pid: 200, method: "terminated", marker: "KILLED" });
    expect(log).toEqual(["read", `terminate 200 ${FULL}`, "write 200=KILLED"]);
    expect(world.file["200"]).toEqual({ id: "p1", status: "KILLED", timestamp: 40, extra: "kept" });
  });

  it("succeeds with the write's failure when the mark cannot be written: the process was terminated", async () => {
    const { run, terminate } = setup(running, { 200: ["wm_close"] }, { failWrites: [1] });
    await expect(run(PLAYER, "kill")).resolves.toEqual({
      pid: 200,
      method: "wm_close",
      marker: "KILLED",
      markFailure: "could not write tmp/app_states.json",
    });
    expect(terminate).toHaveBeenCalledTimes(1);
  });
});

describe("restart", () => {
  it("marks RESTARTING before terminating and again after", async () => {
    const { run, log, world, terminate } = setup(running);
    // The service notices the exit and writes its own status while the page waits.
    terminate.mockImplementationOnce(async (pid) => {
      log.push(`terminate ${pid}`);
      world.file = { ...world.file, "200": { ...world.file["200"], status: "STOPPED" } };
      return outcome("terminated");
    });
    await expect(run(PLAYER, "restart")).resolves.toEqual({ pid: 200, method: "terminated", marker: "RESTARTING" });
    expect(log).toEqual(["read", "write 200=RESTARTING", "terminate 200", "write 200=RESTARTING"]);
    expect(world.file["200"]).toEqual({ id: "p1", status: "RESTARTING", timestamp: 40, extra: "kept" });
  });

  it.each<[string, Answer[], unknown]>([
    ["every candidate refused", ["refuse"], new NoLiveInstanceError("Player")],
    [
      "another failure",
      [{ fail: "process 200 did not exit within 3s of being terminated" }],
      "process 200 did not exit within 3s of being terminated",
    ],
  ])("%s: restores the entry as read and fails with the termination's failure", async (_, answer, failure) => {
    const { run, log, world } = setup(running, { 200: answer });
    await expect(run(PLAYER, "restart")).rejects.toEqual(failure);
    expect(log.filter((l) => l.startsWith("write"))).toEqual(["write 200=RESTARTING", "write 200=RUNNING"]);
    expect(world.file).toEqual(running);
    expect(Object.keys(world.file["200"])).toEqual(["id", "status", "timestamp", "extra"]);
  });

  it("logs a failed restore and still fails with the termination's failure", async () => {
    const { run, world, warn } = setup(running, { 200: [{ fail: "could not terminate process 200: x" }] }, { failWrites: [2] });
    await expect(run(PLAYER, "restart")).rejects.toBe("could not terminate process 200: x");
    expect(world.file["200"].status).toBe("RESTARTING");
    expect(warn).toHaveBeenCalledWith("could not restore the run state of pid 200: could not write tmp/app_states.json");
  });

  it("succeeds with the write's failure when the second mark cannot be written", async () => {
    const { run, terminate } = setup(running, { 200: ["terminated"] }, { failWrites: [2] });
    await expect(run(PLAYER, "restart")).resolves.toEqual({
      pid: 200,
      method: "terminated",
      marker: "RESTARTING",
      markFailure: "could not write tmp/app_states.json",
    });
    expect(terminate).toHaveBeenCalledTimes(1);
  });

  it.each<[string, Answer[]]>([
    ["not found", ["not_found"]],
    ["refused", ["refuse"]],
    ["failing", [{ fail: "process 200 did not exit within 3s of being terminated" }]],
  ])("%s: never restores over the agent's rewrite of the entry", async (_, answer) => {
    for (const rewrite of [
      { id: "p1", status: "STOPPED", timestamp: 41 },
      { id: "p9", status: "RESTARTING", timestamp: 41 },
    ]) {
      const { run, world, terminate } = setup(running);
      terminate.mockImplementationOnce(async (pid, exe) => {
        // The agent takes the PID's entry over while the page waits for the host.
        world.file = { ...world.file, "200": rewrite };
        if (answer[0] === "refuse") throw refusal(pid, exe);
        if (typeof answer[0] === "object") throw answer[0].fail;
        return outcome("not_found");
      });
      await run(PLAYER, "restart").catch(() => undefined);
      expect(world.file["200"]).toEqual(rewrite);
    }
  });

  it("restores a not_found entry before trying the next PID", async () => {
    const states: AppStates = { ...running, "300": { id: "p1", status: "RUNNING", timestamp: 45 } };
    const { run, log, world } = setup(states, { 300: ["not_found"], 200: ["wm_close"] });
    await expect(run(PLAYER, "restart")).resolves.toEqual({ pid: 200, method: "wm_close", marker: "RESTARTING" });
    expect(log).toEqual([
      "read",
      "write 300=RESTARTING",
      `terminate 300 ${FULL}`,
      "write 300=RUNNING",
      "write 200=RESTARTING",
      `terminate 200 ${FULL}`,
    ]);
    expect(world.file).toEqual({ ...states, "200": { ...states["200"], status: "RESTARTING" } });
  });

  it("terminates nothing when the first mark cannot be written", async () => {
    const { run, terminate } = setup(running, { 200: ["terminated"] }, { failWrites: [1] });
    await expect(run(PLAYER, "restart")).rejects.toBe("could not write tmp/app_states.json");
    expect(terminate).not.toHaveBeenCalled();
  });
});

describe("reaching the real instance past a stale entry", () => {
  // The agent's newest record names a PID that another program has taken over since.
  const stale: AppStates = {
    "200": { id: "p1", status: "RUNNING", timestamp: 40 },
    "300": { id: "p1", status: "RUNNING", timestamp: 90, note: "stale" },
  };

  it.each(["kill", "restart"] as const)("%s: the reused PID is passed over and the real one ended", async (action) => {
    const { run, log, world, terminate } = setup(stale, { 300: ["refuse"], 200: ["wm_close"] });
    await expect(run(PLAYER, action)).resolves.toEqual({
      pid: 200,
      method: "wm_close",
      marker: action === "kill" ? "KILLED" : "RESTARTING",
    });
    expect(terminate.mock.calls.map(([pid, exe]) => `${pid} ${exe}`)).toEqual([`300 ${FULL}`, `200 ${FULL}`]);
    // The stale entry is left as the agent wrote it.
    expect(world.file["300"]).toEqual(stale["300"]);
    expect(Object.keys(world.file["300"])).toEqual(["id", "status", "timestamp", "note"]);
    const marker = action === "kill" ? "KILLED" : "RESTARTING";
    expect(world.file["200"]).toEqual({ ...stale["200"], status: marker });
    if (action === "restart") {
      expect(log.filter((l) => l.startsWith("write"))).toEqual([
        "write 300=RESTARTING",
        "write 300=RUNNING",
        "write 200=RESTARTING",
      ]);
    }
  });

  it.each(["kill", "restart"] as const)("%s: every PID passed over is no running instance", async (action) => {
    const { run, world } = setup(stale, { 300: ["refuse"], 200: ["unopenable"] });
    const error = await run(PLAYER, action).catch((e: unknown) => e);
    expect(error).toBeInstanceOf(NoLiveInstanceError);
    expect(error).toMatchObject({ message: "no running instance of Player was found" });
    expect(world.file).toEqual(stale);
  });

  it.each(["kill", "restart"] as const)("%s: a failure that only reads like a refusal stops at once", async (action) => {
    const text = "could not open process 300: Too many open files (0x00000018) — refusing to terminate it";
    const { run, terminate, world } = setup(stale, { 300: [{ fail: text }], 200: ["wm_close"] });
    await expect(run(PLAYER, action)).rejects.toBe(text);
    expect(terminate.mock.calls.map((c) => c[0])).toEqual([300]);
    expect(world.file).toEqual(stale);
  });

  it("a refusal followed by PIDs that are gone is no running instance", async () => {
    const { run } = setup(stale, { 300: ["refuse"], 200: ["not_found"] });
    await expect(run(PLAYER, "kill")).rejects.toBeInstanceOf(NoLiveInstanceError);
  });
});

describe("which recorded instance is ended", () => {
  // A host that identifies a PID as the system does: a path with a folder names one file (links
  // resolved, case kept), a bare name the image's file name; another user's program cannot be read.
  const LINKS: Record<string, string> = { "/usr/bin/python3": "/usr/bin/python3.11" };
  const hostFor = (images: Record<number, string>) =>
    vi.fn(async (pid: number, exe: string): Promise<TerminateOutcome> => {
      const image = images[pid];
      if (image === undefined) return outcome("not_found");
      if (image === "unreadable")
        throw new TerminateRefusal("unidentified", `could not read the image path of process ${pid}: Permission denied (0x0000000D)`);
      const same = /[\\/]/.test(exe) ? (LINKS[exe] ?? exe) === image : image.split("/").pop() === exe;
      if (!same) throw new TerminateRefusal("other_program", `pid ${pid} is running ${image}, not ${exe} — refusing to terminate it`);
      return { method: "terminated", waitedMs: 5, windowsClosed: 0, imagePath: image };
    });

  // PID 300 is the newest entry, PID 200 the older one.
  it.each<[string, string, Record<number, string>, number | null, string[]]>([
    ["full path", "/opt/a/player", { 300: "/opt/a/player" }, 300, ["300 /opt/a/player"]],
    [
      "full path past another copy of the same file name",
      "/opt/a/player",
      { 300: "/opt/b/player", 200: "/opt/a/player" },
      200,
      ["300 /opt/a/player", "200 /opt/a/player"],
    ],
    ["only another copy of the same file name", "/opt/a/player", { 300: "/opt/b/player" }, null, [
      "300 /opt/a/player",
      "200 /opt/a/player",
    ]],
    ["started through a link", "/usr/bin/python3", { 300: "/usr/bin/python3.11" }, 300, ["300 /usr/bin/python3"]],
    ["another case", "/USR/BIN/SLEEP", { 300: "/usr/bin/sleep" }, null, [
      "300 /USR/BIN/SLEEP",
      "200 /USR/BIN/SLEEP",
    ]],
    ["a bare name", "sleep", { 300: "/usr/bin/sleep" }, 300, ["300 sleep"]],
    [
      "a stale PID of another user's program",
      "/opt/a/player",
      { 300: "unreadable", 200: "/opt/a/player" },
      200,
      ["300 /opt/a/player", "200 /opt/a/player"],
    ],
    ["only an unreadable image", "/opt/a/player", { 300: "unreadable", 200: "/opt/b/player" }, null, [
      "300 /opt/a/player",
      "200 /opt/a/player",
    ]],
  ])("%s", async (_, exePath, images, killed, asked) => {
    const states: AppStates = {
      "200": { id: "p1", status: "RUNNING", timestamp: 40 },
      "300": { id: "p1", status: "RUNNING", timestamp: 90 },
    };
    for (const action of ["kill", "restart"] as const) {
      const { read, mutate, world, warn } = setup(states);
      const terminate = hostFor(images);
      const result = killRestart({ ...PLAYER, exe_path: exePath }, action, { read, mutate }, terminate, warn);
      if (killed === null) {
        await expect(result).rejects.toMatchObject({
          name: "NoLiveInstanceError",
          message: "no running instance of Player was found",
        });
        expect(world.file).toEqual(states);
      } else {
        await expect(result).resolves.toMatchObject({ pid: killed });
      }
      expect(terminate.mock.calls.map(([pid, exe]) => `${pid} ${exe}`)).toEqual(asked);
    }
  });
});
