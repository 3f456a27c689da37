import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeHost, flushPromises, installFakeHost, removeFakeHost } from "../lib/host.testing";
import { markKilled, type AppStates } from "../models/appStateModel";
import type { LaunchMode } from "../models/processModel";
import { createAppStatesStore, markLaunchModeChange, useAppStatesStore, type AppStatesIo } from "./appStatesStore";

let fake: FakeHost;

/** A host holding tmp/app_states.json; writes arrive as the bridge would send them (JSON text). */
function hostWithFile(initial: unknown) {
  const file = { doc: initial, writes: [] as string[] };
  fake.on("read_quarvel_json", (args) => {
    expect(args.path).toBe("tmp/app_states.json");
    return file.doc;
  });
  fake.on("write_quarvel_json", (args) => {
    expect(args.path).toBe("tmp/app_states.json");
    const text = JSON.stringify(args.json);
    file.writes.push(text);
    file.doc = JSON.parse(text);
    return { lock: "acquired", waitedMs: 0, attempts: 1, bytes: text.length };
  });
  return file;
}

beforeEach(() => {
  fake = installFakeHost();
});

afterEach(() => {
  removeFakeHost();
  vi.useRealTimers();
});

describe("createAppStatesStore", () => {
  it("writes back only PID entries, in ascending numeric order, unknown statuses kept", async () => {
    const file = hostWithFile({
      "300": { id: "a", status: "RUNNING", timestamp: 1 },
      meta: { version: 2 },
      "20": { id: "b", status: "ZOMBIE", timestamp: 2, note: "x" },
      "-4": { id: "c" },
      "7": "not an entry",
    });
    const store = createAppStatesStore();
    await store.mutate((states) => markKilled(states, 300, "a"));
    expect(file.writes).toEqual([
      '{"20":{"id":"b","status":"ZOMBIE","timestamp":2,"note":"x"},"300":{"id":"a","status":"KILLED","timestamp":1}}',
    ]);
    expect(store.getState().states["300"].status).toBe("KILLED");
  });

  it("a document that is not an object reads as empty and is replaced by the page's map", async () => {
    const file = hostWithFile([1, 2]);
    const store = createAppStatesStore();
    await store.reload();
    expect(store.getState().states).toEqual({});
    await store.mutate((s) => markKilled(s, 5, "a"));
    expect(file.writes).toEqual(['{"5":{"status":"KILLED","id":"a"}}']);
  });

  it("reload and read keep the last map on failure; only reload records the error", async () => {
    let answer: () => unknown = () => ({ "1": { id: "a", status: "RUNNING" } });
    const store = createAppStatesStore({ read: async () => answer(), write: async () => undefined });
    await store.reload();
    const good = store.getState().states;
    answer = () => {
      throw "tmp/app_states.json: sharing violation (os error 32)";
    };
    await expect(store.read()).rejects.toBe("tmp/app_states.json: sharing violation (os error 32)");
    expect(store.getState()).toEqual({ states: good, error: null });
    await store.reload();
    expect(store.getState()).toEqual({ states: good, error: "tmp/app_states.json: sharing violation (os error 32)" });
    answer = () => ({ "2": { id: "b" } });
    await expect(store.read()).resolves.toEqual({ "2": { id: "b" } });
    expect(store.getState()).toEqual({ states: { "2": { id: "b" } }, error: null });
  });

  it("runs changes strictly one after another; a failed step does not stop the chain", async () => {
    const log: string[] = [];
    let file: AppStates = {};
    let failWrite = false;
    const io: AppStatesIo = {
      read: async () => {
        log.push("read");
        await flushPromises();
        return file;
      },
      write: async (states) => {
        log.push("write");
        await flushPromises();
        if (failWrite) {
          failWrite = false;
          throw "disk full";
        }
        file = states;
      },
    };
    const store = createAppStatesStore(io);
    const results = await Promise.allSettled([
      store.mutate((s) => markKilled(s, 1, "a")),
      store.mutate(() => {
        throw new Error("bad change");
      }),
      store.mutate((s) => {
        failWrite = true;
        return markKilled(s, 2, "b");
      }),
      store.mutate((s) => markKilled(s, 3, "c")),
    ]);
    expect(results.map((r) => r.status)).toEqual(["fulfilled", "rejected", "rejected", "fulfilled"]);
    expect(log).toEqual(["read", "write", "read", "read", "write", "read", "write"]);
    expect(Object.keys(file)).toEqual(["1", "3"]);
    expect(store.getState().states).toBe(file);
  });
});

describe("markLaunchModeChange", () => {
  const stopped: AppStates = {
    "100": { id: "p", status: "STOPPED", timestamp: 50 },
    "90": { id: "p", status: "KILLED", timestamp: 10 },
  };

  it.each<[string, AppStates, LaunchMode, string | null]>([
    ["stopped to always queues its first PID", stopped, "always", '"100":{"id":"p","status":"QUEUED","timestamp":50}'],
    ["stopped to scheduled queues", stopped, "scheduled", '"100":{"id":"p","status":"QUEUED","timestamp":50}'],
    ["stopped to off marks inactive", stopped, "off", '"100":{"id":"p","status":"INACTIVE","timestamp":50}'],
    ["running: nothing", { "5": { id: "p", status: "RUNNING", timestamp: 1 } }, "off", null],
    ["no entry: nothing", { "5": { id: "q", status: "STOPPED" } }, "always", null],
    ["already queued: nothing", { "5": { id: "p", status: "QUEUED" } }, "always", null],
    ["already inactive: nothing", { "5": { id: "p", status: "INACTIVE" } }, "off", null],
    ["unknown status reads as inactive: nothing for off", { "5": { id: "p", status: "ZOMBIE" } }, "off", null],
  ])("%s", async (_name, states, mode, written) => {
    const file = hostWithFile(states);
    const store = createAppStatesStore();
    await markLaunchModeChange(states, "p", mode, store.mutate);
    if (written === null) expect(file.writes).toEqual([]);
    else expect(file.writes[0]).toContain(written);
  });

  it("creates the entry with status and id alone when it has gone from the file", async () => {
    const file = hostWithFile({ "7": { id: "x", status: "RUNNING" } });
    const store = createAppStatesStore();
    await markLaunchModeChange(stopped, "p", "always", store.mutate);
    expect(file.writes).toEqual(['{"7":{"id":"x","status":"RUNNING"},"100":{"status":"QUEUED","id":"p"}}']);
  });

  it("ignores a failed write", async () => {
    const mutate = vi.fn(() => Promise.reject("disk full"));
    await expect(markLaunchModeChange(stopped, "p", "always", mutate)).resolves.toBeUndefined();
    expect(mutate).toHaveBeenCalledTimes(1);
  });
});

describe("useAppStatesStore", () => {
  it("reads at start and re-reads 80 ms after the last app_states event only", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const file = hostWithFile({ "1": { id: "a", status: "RUNNING" } });
    const { result } = renderHook(() => useAppStatesStore());
    expect(result.current.states).toEqual({});
    await act(flushPromises);
    expect(result.current.states).toEqual({ "1": { id: "a", status: "RUNNING" } });
    const reads = () => fake.callsOf("read_quarvel_json").length;
    const before = reads();

    file.doc = { "2": { id: "a", status: "STOPPED" } };
    await act(async () => {
      fake.emit("quarvel://file-changed", { file: "config", path: "p", at: 1 });
      vi.advanceTimersByTime(200);
      fake.emit("quarvel://file-changed", { file: "app_states", path: "p", at: 1 });
      vi.advanceTimersByTime(30);
      fake.emit("quarvel://file-changed", { file: "app_states", path: "p", at: 2 });
      vi.advanceTimersByTime(79);
      await flushPromises();
    });
    expect(reads()).toBe(before);
    await act(async () => {
      vi.advanceTimersByTime(1);
      await flushPromises();
    });
    expect(reads()).toBe(before + 1);
    expect(result.current.states).toEqual({ "2": { id: "a", status: "STOPPED" } });
  });
});
