import "@testing-library/jest-dom/vitest";
import { act, render, renderHook, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ConfigErrorBanner } from "../components/ConfigErrorBanner";
import { FakeHost, JsonText, flushPromises, installFakeHost, removeFakeHost } from "../lib/host.testing";
import {
  NOT_AN_OBJECT,
  appendProcess,
  firebaseOf,
  launchModeOf,
  moveProcess,
  newProcessEntry,
  setLaunchMode,
  textOf,
  updateProcess,
  type MachineConfig,
  type ProcessEntry,
} from "../models/processModel";
import { connectionStatus, isPaired, type ServiceStatus } from "../models/serviceStatusModel";
import { createConfigStore, parseConfigText, stringifyConfig, useConfigStore, type ConfigIo } from "./configStore";

let fake: FakeHost;

/** A host holding config/config.json as text, answering like the real one (compact JSON text). */
function hostWithFile(initial: string) {
  const file = { text: initial, writes: [] as string[] };
  fake.on("read_quarvel_json", (args) => {
    expect(args.path).toBe("config/config.json");
    return new JsonText(file.text);
  });
  fake.on("write_quarvel_json", (args, call) => {
    expect(args.path).toBe("config/config.json");
    // The page sends the argument object as text; take the document's text out of it unchanged.
    const text = call.argsText!;
    const prefix = '{"path":"config/config.json","json":';
    expect(text.startsWith(prefix) && text.endsWith("}")).toBe(true);
    file.text = text.slice(prefix.length, -1);
    file.writes.push(file.text);
    return { lock: "acquired", waitedMs: 0, attempts: 1, bytes: file.text.length };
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

describe("a value read from the file counts as set unless it is false, null, 0 or the empty text", () => {
  const running: ServiceStatus = {
    installed: true,
    running: true,
    state: "running",
    startType: "auto_start",
    statusFile: { exists: true, ageSecs: 1, stale: false },
  };
  const connectedStatusFile = { firebase: { connected: true } };

  // Every reader of the rule: the pairing, the footer's state and a process's launch mode.
  it.each([
    ["0", false],
    ["0.0", false],
    ["-0", false],
    ["-0.00e+5", false],
    ["1", true],
    ["-1", true],
    ["0.5", true],
    ["1e-400", true],
    ["1e400", true],
    ["12345678901234567890", true],
    ['""', false],
    ['"0"', true],
    ['"false"', true],
    ["false", false],
    ["true", true],
    ["null", false],
    [undefined, false],
  ])("enabled / autolaunch %s: set %s", (value, set) => {
    const field = (key: string) => (value === undefined ? "" : `"${key}":${value},`);
    const config = parseConfigText(
      `{"firebase":{${field("enabled")}"site_id":"s-1"},"processes":[{${field("autolaunch")}"id":"p"}]}`,
    );
    expect(isPaired(config)).toBe(set);
    expect(connectionStatus(running, connectedStatusFile, config).label).toBe(set ? "connected" : "disabled");
    expect(launchModeOf((config.processes as ProcessEntry[])[0])).toBe(set ? "always" : "off");
  });
});

describe("document text", () => {
  it.each([
    ['{"a":10.0,"b":12345678901234567890,"c":-0.10,"d":1e400,"e":1E-7}'],
    ['{"b":1,"10":2,"2":3,"a":{"z":0,"0":1}}'],
    ['{"a":"he said \\"x\\": 10","10":"\\\\","\\u0000k":true,"\\u00001":[1.0,{"9":"x"}]}'],
    ["[]"],
    ["{}"],
    ["null"],
  ])("%s is written back as it was read", (text) => {
    expect(stringifyConfig(parseConfigText(text))).toBe(text);
  });

  it("reads a pretty-printed document and writes it compact, keys in place", () => {
    const text = '{\r\n    "b": 1.50,\r\n    "10" : [],\r\n    "a": "x"\r\n}';
    expect(stringifyConfig(parseConfigText(text))).toBe('{"b":1.50,"10":[],"a":"x"}');
  });

  it("fails on text that is not JSON", () => {
    expect(() => parseConfigText('{"a":')).toThrow();
  });
});

describe("round trip through the store", () => {
  it("keeps numbers, unknown keys and their order where the page changes nothing", async () => {
    const file = hostWithFile(
      '{"zeta":1,"processes":[{"id":"a","name":"cam","time_delay":10.0,"extra":{"b":1,"10":2}},{"id":"b","n":1.0}],' +
        '"firebase":{"site_id":12345678901234567890,"ratio":10.0,"enabled":1},"2":"x"}',
    );
    const store = createConfigStore();
    await store.reload();
    expect(textOf(firebaseOf(store.getState().config).site_id)).toBe("12345678901234567890");

    await store.mutate((doc) => updateProcess(doc, "a", (e) => setLaunchMode(e, "always")));
    expect(file.writes).toEqual([
      '{"zeta":1,"processes":[{"id":"a","name":"cam","time_delay":10.0,"extra":{"b":1,"10":2},"launch_mode":"always","autolaunch":true},{"id":"b","n":1.0}],' +
        '"firebase":{"site_id":12345678901234567890,"ratio":10.0,"enabled":1},"2":"x"}',
    ]);

    await store.mutate((doc) => moveProcess(doc, "b", 0));
    expect(file.text).toBe(
      '{"zeta":1,"processes":[{"id":"b","n":1.0},{"id":"a","name":"cam","time_delay":10.0,"extra":{"b":1,"10":2},"launch_mode":"always","autolaunch":true}],' +
        '"firebase":{"site_id":12345678901234567890,"ratio":10.0,"enabled":1},"2":"x"}',
    );
  });

  it("an empty document gets only processes", async () => {
    const file = hostWithFile("{}");
    const store = createConfigStore();
    await store.mutate((doc) => appendProcess(doc, newProcessEntry("i1")));
    expect(file.text).toBe(
      '{"processes":[{"id":"i1","name":"untitled process","exe_path":"","file_path":"","cwd":"","priority":"Normal",' +
        '"visibility":"Normal","time_delay":"0","time_to_init":"10","relaunch_attempts":"5","launch_mode":"off","autolaunch":false,"schedules":null}]}',
    );
  });

  it("a change to a document that is not an object fails and writes nothing", async () => {
    const file = hostWithFile("[1,2]");
    const store = createConfigStore();
    await expect(store.mutate((doc) => appendProcess(doc, newProcessEntry("i1")))).rejects.toThrow(NOT_AN_OBJECT);
    expect(file.writes).toEqual([]);
  });
});

/** An io whose reads and writes wait until the test lets them finish. */
function manualIo() {
  type Step = { kind: "read" | "write"; doc?: MachineConfig; resolve: (v: unknown) => void; reject: (e: unknown) => void };
  const steps: Step[] = [];
  const io: ConfigIo = {
    read: () => new Promise((resolve, reject) => steps.push({ kind: "read", resolve: resolve as never, reject })),
    write: (doc) => new Promise((resolve, reject) => steps.push({ kind: "write", doc, resolve, reject })),
  };
  return { io, steps };
}

describe("createConfigStore", () => {
  it("starts loading, then holds the document; a failed read keeps the last copy", async () => {
    const reads: (() => Promise<MachineConfig>)[] = [
      async () => ({ processes: [] }),
      async () => {
        throw "config.json contains invalid JSON: line 1";
      },
    ];
    const store = createConfigStore({ read: () => reads.shift()!(), write: async () => undefined });
    expect(store.getState()).toEqual({ config: null, error: null, loading: true });
    await store.reload();
    expect(store.getState()).toEqual({ config: { processes: [] }, error: null, loading: false });
    await store.reload();
    expect(store.getState()).toEqual({
      config: { processes: [] },
      error: "config.json contains invalid JSON: line 1",
      loading: false,
    });
  });

  it("a failed first read ends loading with the error", async () => {
    const store = createConfigStore({ read: () => Promise.reject(new Error("gone")), write: async () => undefined });
    await store.reload();
    expect(store.getState()).toEqual({ config: null, error: "gone", loading: false });
  });

  it("runs changes one after another, each on a fresh read, and a failure does not stop the next", async () => {
    const { io, steps } = manualIo();
    const store = createConfigStore(io);
    const seen: string[] = [];
    const first = store.mutate((doc) => ({ ...doc, first: true }));
    const second = store.mutate(() => {
      throw new Error("process x is no longer in config.json");
    });
    const third = store.mutate((doc) => ({ ...doc, third: true }));
    first.catch(() => seen.push("first failed"));
    second.catch((e: Error) => seen.push(e.message));

    await flushPromises();
    expect(steps.map((s) => s.kind)).toEqual(["read"]);
    steps[0].resolve({ n: 1 });
    await flushPromises();
    expect(steps.map((s) => s.kind)).toEqual(["read", "write"]);
    expect(steps[1].doc).toEqual({ n: 1, first: true });
    steps[1].resolve({});
    await expect(first).resolves.toEqual({ n: 1, first: true });
    expect(store.getState().config).toEqual({ n: 1, first: true });

    await flushPromises();
    expect(steps.map((s) => s.kind)).toEqual(["read", "write", "read"]);
    steps[2].resolve({ n: 2 });
    await expect(second).rejects.toThrow("no longer in config.json");

    await flushPromises();
    expect(steps.map((s) => s.kind)).toEqual(["read", "write", "read", "read"]);
    steps[3].resolve({ n: 3 });
    await flushPromises();
    steps[4].reject("access is denied (os error 5)");
    await expect(third).rejects.toBe("access is denied (os error 5)");
    expect(store.getState().config).toEqual({ n: 1, first: true });
    expect(seen).toEqual(["process x is no longer in config.json"]);

    // The chain still runs after failures.
    const fourth = store.mutate((doc) => doc);
    await flushPromises();
    steps[5].resolve({ n: 4 });
    await flushPromises();
    steps[6].resolve({});
    await expect(fourth).resolves.toEqual({ n: 4 });
  });

  it("a successful change clears the error; a failed one leaves it", async () => {
    let fail = true;
    const store = createConfigStore({
      read: async () => {
        if (fail) throw "unreadable";
        return { a: 1 };
      },
      write: async () => undefined,
    });
    await store.reload();
    await expect(store.mutate((d) => d)).rejects.toBe("unreadable");
    expect(store.getState().error).toBe("unreadable");
    fail = false;
    await store.mutate((d) => d);
    expect(store.getState()).toEqual({ config: { a: 1 }, error: null, loading: false });
  });
});

describe("useConfigStore", () => {
  it("reads at start and re-reads 80 ms after the last change event", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const file = hostWithFile('{"processes":[]}');
    const { result } = renderHook(() => useConfigStore());
    expect(result.current.loading).toBe(true);
    await act(flushPromises);
    expect(result.current.config).toEqual({ processes: [] });
    const reads = () => fake.callsOf("read_quarvel_json").length;
    const before = reads();

    file.text = '{"processes":[],"v":2}';
    act(() => {
      fake.emit("quarvel://file-changed", { file: "config", path: "p", at: 1 });
      vi.advanceTimersByTime(50);
      fake.emit("quarvel://file-changed", { file: "config", path: "p", at: 2 });
      fake.emit("quarvel://file-changed", { file: "app_states", path: "p", at: 2 });
      vi.advanceTimersByTime(79);
    });
    expect(reads()).toBe(before);
    await act(async () => {
      vi.advanceTimersByTime(1);
      await flushPromises();
    });
    expect(reads()).toBe(before + 1);
    expect(textOf(result.current.config?.v)).toBe("2");
  });

  it("shows the banner while a read fails and hides it after a good one", async () => {
    let broken = true;
    const store = createConfigStore({
      read: async () => {
        if (broken) throw "config.json contains invalid JSON: expected value at line 1 column 1";
        return {};
      },
      write: async () => undefined,
    });
    function Shell() {
      const { error } = useConfigStore(store);
      return <ConfigErrorBanner error={error} />;
    }
    render(<Shell />);
    await act(flushPromises);
    const banner = screen.getByTestId("config-error");
    expect(banner).toHaveAttribute("role", "alert");
    expect(banner).toHaveTextContent("could not read config.json — showing the last copy this window read.");
    expect(banner).toHaveTextContent("expected value at line 1 column 1");

    broken = false;
    await act(() => store.reload());
    expect(screen.queryByTestId("config-error")).toBeNull();
  });
});
