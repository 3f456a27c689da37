import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import * as host from "./host";
import { isServiceDown, logEvent, onFileChangedFor, parseServerFlag, useArgvFlag, useFileChanged } from "./host";
import { FakeHost, flushPromises, installFakeHost, removeFakeHost } from "./host.testing";

let fake: FakeHost;

beforeEach(() => {
  fake = installFakeHost();
});

afterEach(() => {
  removeFakeHost();
  vi.useRealTimers();
});

describe("parseServerFlag", () => {
  it.each([
    [["--server", "dev", "--pair"], "dev"],
    [["--pair", "--server=prod"], "prod"],
    [["--pair", "--server"], undefined],
    [["--pair", "--server", "staging", "--server", "dev"], undefined],
    [["--pair", "--server=DEV"], undefined],
    [["--pair", "--server="], undefined],
    [["--pair", "--servers=dev", "--server", "prod"], "prod"],
    [["quarvel.exe", "--pair"], undefined],
    [[], undefined],
  ])("%j gives %s", (argv, expected) => {
    expect(parseServerFlag(argv)).toBe(expected);
  });
});

describe("isServiceDown", () => {
  const status = (installed: boolean, running: boolean, stale: boolean): host.ServiceStatus => ({
    installed,
    running,
    state: running ? "running" : "stopped",
    startType: "auto_start",
    statusFile: { exists: true, ageSecs: 5, stale },
  });
  it.each([
    [status(true, true, false), false],
    [status(true, true, true), true],
    [status(true, false, false), true],
    [status(false, false, false), true],
  ])("%j is down: %s", (s, down) => {
    expect(isServiceDown(s)).toBe(down);
  });
});

describe("terminatePid", () => {
  const TEXT = "pid 42 is running /usr/bin/sleep, not run.exe — refusing to terminate it";

  it("turns the host's refusal into a TerminateRefusal with its code and the host's text", async () => {
    fake.on("terminate_pid", () => ({ method: "refused", refusal: "other_program", error: TEXT }));
    const failure = await host.terminatePid(42, "run.exe").catch((error: unknown) => error);
    expect(failure).toBeInstanceOf(host.TerminateRefusal);
    expect(failure).toMatchObject({ refusal: "other_program", message: TEXT });
    expect(host.errorText(failure)).toBe(TEXT);
  });

  it("passes an outcome through and leaves any other failure as the host's text", async () => {
    const done = { method: "terminated", waitedMs: 5, windowsClosed: 0, imagePath: "/bin/x" };
    fake.on("terminate_pid", () => done);
    await expect(host.terminatePid(42, "run.exe")).resolves.toEqual(done);
    // A failure whose words read like a refusal is still no refusal.
    fake.on("terminate_pid", () => {
      throw "refusing to terminate: process 42 did not exit within 3s of being terminated";
    });
    const failure = await host.terminatePid(42, "run.exe").catch((error: unknown) => error);
    expect(failure).not.toBeInstanceOf(host.TerminateRefusal);
    expect(host.errorText(failure)).toBe("refusing to terminate: process 42 did not exit within 3s of being terminated");
  });
});

describe("command functions", () => {
  it.each<[string, () => Promise<unknown>, Record<string, unknown>]>([
    ["open_quarvel_path", () => host.openQuarvelPath("config/config.json"), { path: "config/config.json" }],
    ["open_external_url", () => host.openExternalUrl("https://x"), { url: "https://x" }],
    ["set_startup_link", () => host.setStartupLink(true), { enabled: true }],
    ["read_quarvel_json", () => host.readQuarvelJson("tmp/app_states.json"), { path: "tmp/app_states.json" }],
    ["write_quarvel_json", () => host.writeQuarvelJson("a.json", { x: 1 }), { path: "a.json", json: { x: 1 } }],
    ["service_start", () => host.serviceStart(false), { allowElevation: false }],
    ["terminate_pid", () => host.terminatePid(42, "run.exe"), { pid: 42, expectedExe: "run.exe", gracefulTimeoutMs: null, answerRefusals: true }],
    ["terminate_pid", () => host.terminatePid(42, "run.exe", 100), { pid: 42, expectedExe: "run.exe", gracefulTimeoutMs: 100, answerRefusals: true }],
    ["set_sidebar_width", () => host.setSidebarWidth(280), { width: 280 }],
    ["set_sidebar_collapsed", () => host.setSidebarCollapsed(true), { collapsed: true }],
    ["set_detail_section", () => host.setDetailSection("howToRun", true), { section: "howToRun", open: true }],
    ["set_appearance_theme", () => host.setAppearanceTheme("dark"), { theme: "dark" }],
    ["agent_cli_start", () => host.agentCliStart("join", null, "dev"), { mode: "join", payload: null, server: "dev" }],
    ["agent_cli_cancel", () => host.agentCliCancel("r1"), { run: "r1" }],
    ["stage_issue_video", () => host.stageIssueVideo("/v.mp4", 1000), { path: "/v.mp4", room: 1000 }],
    ["discard_issue_screenshots", () => host.discardIssueScreenshots(["a.png"]), { ids: ["a.png"] }],
    ["log_event", () => host.logEvent("warn", "leave-site: x"), { level: "warn", message: "leave-site: x" }],
    ["hostname", () => host.hostname(), {}],
    ["service_status", () => host.serviceStatus(), {}],
  ])("%s sends its arguments by their names", async (cmd, call, args) => {
    fake.on(cmd, () => "ok");
    await call();
    expect(fake.callsOf(cmd).at(-1)?.args).toEqual(args);
  });

  it("passes the host's failure text on unchanged", async () => {
    fake.on("set_startup_link", () => {
      throw "access is denied (os error 5)";
    });
    await expect(host.setStartupLink(true)).rejects.toBe("access is denied (os error 5)");
  });

  it("reads and writes a document as JSON text", async () => {
    fake.on("read_quarvel_json", () => ({ big: 1 }));
    fake.on("write_quarvel_json", () => ({ lock: "acquired", waitedMs: 0, attempts: 1, bytes: 3 }));
    await expect(host.readQuarvelJsonText("config/config.json")).resolves.toBe('{"big":1}');
    await host.writeQuarvelJsonText("config/config.json", '{"n":10.0}');
    expect(fake.callsOf("write_quarvel_json")[0].argsText).toBe('{"path":"config/config.json","json":{"n":10.0}}');
  });

  it("log_event never fails towards its caller", async () => {
    fake.on("log_event", () => {
      throw "broken";
    });
    await expect(logEvent("info", "x")).resolves.toBeUndefined();
    removeFakeHost();
    await expect(logEvent("info", "x")).resolves.toBeUndefined();
  });
});

describe("onFileChangedFor", () => {
  it("passes only the events of its file", async () => {
    const handler = vi.fn();
    await onFileChangedFor("config", handler);
    fake.emit("quarvel://file-changed", { file: "app_states", path: "x", at: 1 });
    fake.emit("quarvel://file-changed", { file: "config", path: "y", at: 2 });
    expect(handler).toHaveBeenCalledTimes(1);
    expect(handler).toHaveBeenCalledWith({ file: "config", path: "y", at: 2 });
  });
});

const changed = (file: string) => fake.emit("quarvel://file-changed", { file, path: "p", at: 0 });

describe("useFileChanged", () => {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
  });

  async function mount(file: host.WatchedFile, quietMs?: number) {
    const callback = vi.fn();
    const hook = renderHook(() => useFileChanged(file, callback, quietMs));
    await act(flushPromises);
    return { callback, hook };
  }

  it("calls back once, 80 ms after the last event of a burst", async () => {
    const { callback } = await mount("config");
    changed("config");
    vi.advanceTimersByTime(50);
    changed("config");
    vi.advanceTimersByTime(79);
    expect(callback).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(callback).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(1000);
    expect(callback).toHaveBeenCalledTimes(1);
  });

  it("ignores events of other files and honours the quiet time given", async () => {
    const { callback } = await mount("config", 200);
    changed("app_states");
    changed("service_status");
    vi.advanceTimersByTime(500);
    expect(callback).not.toHaveBeenCalled();
    changed("config");
    vi.advanceTimersByTime(199);
    expect(callback).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(callback).toHaveBeenCalledTimes(1);
  });

  it("calls the latest callback", async () => {
    const first = vi.fn();
    const second = vi.fn();
    const hook = renderHook(({ cb }) => useFileChanged("config", cb), { initialProps: { cb: first } });
    await act(flushPromises);
    hook.rerender({ cb: second });
    changed("config");
    vi.advanceTimersByTime(80);
    expect(first).not.toHaveBeenCalled();
    expect(second).toHaveBeenCalledTimes(1);
    expect(fake.callsOf("plugin:event|listen")).toHaveLength(1);
  });

  it("drops a pending change and unsubscribes on unmount", async () => {
    const { callback, hook } = await mount("config");
    changed("config");
    vi.advanceTimersByTime(40);
    hook.unmount();
    vi.advanceTimersByTime(200);
    expect(callback).not.toHaveBeenCalled();
    await flushPromises();
    expect(fake.listenerCount("quarvel://file-changed")).toBe(0);
  });

  it("unsubscribes a subscription that completes after unmount", async () => {
    const callback = vi.fn();
    const hook = renderHook(() => useFileChanged("config", callback));
    hook.unmount();
    await act(flushPromises);
    expect(fake.callsOf("plugin:event|unlisten")).toHaveLength(1);
    expect(fake.listenerCount("quarvel://file-changed")).toBe(0);
  });

  it("ignores a subscription that fails", async () => {
    fake.failListen = true;
    const { callback, hook } = await mount("config");
    expect(callback).not.toHaveBeenCalled();
    hook.unmount();
  });

  it("shares one host listener among the files followed, from the first subscriber to the last", async () => {
    const files: host.WatchedFile[] = ["config", "app_states", "service_status"];
    const mounted = [];
    for (const file of files) mounted.push(await mount(file));
    // The host sends each change once, whatever the number of followers.
    expect(fake.listenerCount("quarvel://file-changed")).toBe(1);
    changed("app_states");
    vi.advanceTimersByTime(80);
    expect(mounted.map((m) => m.callback.mock.calls.length)).toEqual([0, 1, 0]);

    mounted[1].hook.unmount();
    changed("app_states");
    changed("config");
    vi.advanceTimersByTime(80);
    expect(mounted.map((m) => m.callback.mock.calls.length)).toEqual([1, 1, 0]);
    expect(fake.listenerCount("quarvel://file-changed")).toBe(1);

    mounted[0].hook.unmount();
    mounted[2].hook.unmount();
    await act(flushPromises);
    expect(fake.listenerCount("quarvel://file-changed")).toBe(0);

    // Following again after the last one left listens anew.
    const again = await mount("service_status");
    expect(fake.listenerCount("quarvel://file-changed")).toBe(1);
    changed("service_status");
    vi.advanceTimersByTime(80);
    expect(again.callback).toHaveBeenCalledTimes(1);
    again.hook.unmount();
  });

  it("listens anew after a failed listen", async () => {
    fake.failListen = true;
    const failed = await mount("config");
    fake.failListen = false;
    const { callback, hook } = await mount("config");
    changed("config");
    vi.advanceTimersByTime(80);
    expect(callback).toHaveBeenCalledTimes(1);
    expect(failed.callback).not.toHaveBeenCalled();
    hook.unmount();
    failed.hook.unmount();
  });
});

describe("useArgvFlag", () => {
  const second = (argv: string[]) => fake.emit("quarvel://second-instance", { argv, cwd: "C:\\" });

  async function mount(flag: string, launch: string[] | (() => never)) {
    fake.on("launch_args", () => (typeof launch === "function" ? launch() : launch));
    const hook = renderHook(() => useArgvFlag(flag));
    await act(flushPromises);
    return hook;
  }

  it("arms from the launch arguments", async () => {
    const { result } = await mount("--restart-prompt", ["quarvel.exe", "--restart-prompt"]);
    expect(result.current.armed).toBe(true);
    expect(result.current.argv).toEqual(["quarvel.exe", "--restart-prompt"]);
  });

  it("needs the whole argument, and ignores a failing launch_args", async () => {
    const plain = await mount("--pair", ["quarvel.exe", "--pairing", "--pair=1"]);
    expect(plain.result.current).toMatchObject({ armed: false, argv: [] });
    const failing = await mount("--pair", () => {
      throw "no";
    });
    expect(failing.result.current.armed).toBe(false);
  });

  it("re-arms after dismiss on a second start with the flag, not without it", async () => {
    const { result } = await mount("--restart-prompt", ["quarvel.exe", "--restart-prompt"]);
    act(() => result.current.dismiss());
    expect(result.current).toMatchObject({ armed: false, argv: [] });

    act(() => second(["quarvel.exe", "--tray"]));
    expect(result.current.armed).toBe(false);

    act(() => second(["quarvel.exe", "--restart-prompt"]));
    expect(result.current.armed).toBe(true);
  });

  it("takes a once-only launch request from the host when it arms, and only then", async () => {
    const taken: string[] = [];
    fake.on("take_launch_flag", (args) => void taken.push(String(args.flag)));
    fake.on("launch_args", () => ["quarvel.exe", "--restart-prompt"]);
    const once = renderHook(() => useArgvFlag("--restart-prompt", { once: true }));
    await act(flushPromises);
    expect(once.result.current.armed).toBe(true);
    expect(taken).toEqual(["--restart-prompt"]);

    const plain = renderHook(() => useArgvFlag("--restart-prompt"));
    await act(flushPromises);
    expect(plain.result.current.armed).toBe(true);
    expect(taken).toHaveLength(1);
  });

  it("replaces the list when a second start carries the flag while armed", async () => {
    const { result } = await mount("--pair", ["quarvel.exe", "--pair", "--server=dev"]);
    expect(parseServerFlag(result.current.argv)).toBe("dev");
    act(() => second(["quarvel.exe", "--pair", "--server", "prod"]));
    expect(result.current.armed).toBe(true);
    expect(parseServerFlag(result.current.argv)).toBe("prod");
  });

  it("stops following second starts on unmount", async () => {
    const hook = await mount("--pair", ["quarvel.exe"]);
    hook.unmount();
    await flushPromises();
    expect(fake.listenerCount("quarvel://second-instance")).toBe(0);
  });
});
