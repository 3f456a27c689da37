import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  HOST_UNAVAILABLE,
  currentWindow,
  fsStat,
  invoke,
  invokeWithBody,
  listen,
  listenShared,
  type QuarvelIpc,
  type ShellEvent,
} from "./shell";

interface Call {
  cmd: string;
  args: Record<string, unknown> | undefined;
  options: { body?: Uint8Array | ArrayBuffer } | undefined;
  resolve: (value: unknown) => void;
  reject: (reason: unknown) => void;
}

/** A host whose commands stay pending until the test answers them. */
class FakeHost implements QuarvelIpc {
  calls: Call[] = [];
  callbacks = new Map<number, (message: ShellEvent) => void>();
  private nextCallback = 1;

  invoke = vi.fn((cmd: string, args?: Record<string, unknown>, options?: { body?: Uint8Array | ArrayBuffer }) => {
    return new Promise<unknown>((resolve, reject) => {
      this.calls.push({ cmd, args, options, resolve, reject });
    });
  });

  transformCallback = vi.fn((fn: (message: ShellEvent) => void) => {
    const id = this.nextCallback++;
    this.callbacks.set(id, fn);
    return id;
  });

  unregisterCallback = vi.fn((id: number) => {
    this.callbacks.delete(id);
  });

  last(cmd: string): Call {
    const call = this.calls.filter((c) => c.cmd === cmd).at(-1);
    if (!call) throw new Error(`no call of ${cmd}`);
    return call;
  }

  emit(callbackId: number, event: string, payload: unknown) {
    this.callbacks.get(callbackId)?.({ event, id: 7, payload });
  }
}

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

let fake: FakeHost;

beforeEach(() => {
  fake = new FakeHost();
  window.__QUARVEL_IPC__ = fake;
});

afterEach(() => {
  delete window.__QUARVEL_IPC__;
});

describe("invoke", () => {
  it("passes the command and its arguments and resolves with the result", async () => {
    const result = fsStat("/data/config");
    const call = fake.last("plugin:fs|stat");
    expect(call.args).toEqual({ path: "/data/config" });
    const info = { isFile: true, isDirectory: false, isSymlink: false, size: 12, mtime: 1700000000000 };
    call.resolve(info);
    await expect(result).resolves.toEqual(info);
  });

  it("rejects with the host's text unchanged", async () => {
    const result = invoke("read_quarvel_json", { path: "config/config.json" });
    fake.last("read_quarvel_json").reject("could not read config/config.json: not found");
    await expect(result).rejects.toBe("could not read config/config.json: not found");
  });

  it("names the main window in window commands", async () => {
    const result = currentWindow.isMaximized();
    const call = fake.last("plugin:window|is_maximized");
    expect(call.args).toEqual({ label: "main" });
    call.resolve(true);
    await expect(result).resolves.toBe(true);
  });

  it("sends raw bytes as the request body", async () => {
    const bytes = new Uint8Array([0x89, 0x50, 0x4e, 0x47]);
    const result = invokeWithBody("stage_issue_screenshot", bytes);
    const call = fake.last("stage_issue_screenshot");
    expect(call.options?.body).toBe(bytes);
    call.resolve({ id: "a" });
    await expect(result).resolves.toEqual({ id: "a" });
  });
});

describe("without a host", () => {
  it.each([
    ["invoke", () => invoke("quarvel_data_root")],
    ["invokeWithBody", () => invokeWithBody("stage_issue_screenshot", new Uint8Array(1))],
    ["listen", () => listen("quarvel://second-instance", () => undefined)],
    ["a window helper", () => currentWindow.close()],
  ])("%s rejects with a clear text", async (_name, call) => {
    delete window.__QUARVEL_IPC__;
    await expect(call()).rejects.toBe(HOST_UNAVAILABLE);
  });
});

describe("listen", () => {
  it("resolves only after the host registered the listener", async () => {
    let settled = false;
    const pending = listen("quarvel://file-changed", () => undefined).then((unlisten) => {
      settled = true;
      return unlisten;
    });
    await flush();
    const call = fake.last("plugin:event|listen");
    const callbackId = fake.transformCallback.mock.results[0].value as number;
    expect(call.args).toEqual({ event: "quarvel://file-changed", handler: callbackId });
    expect(settled).toBe(false);

    call.resolve(41);
    await pending;
    expect(settled).toBe(true);
  });

  it("delivers payloads to the handler", async () => {
    const handler = vi.fn();
    const pending = listen<{ argv: string[]; cwd: string }>("quarvel://second-instance", handler);
    fake.last("plugin:event|listen").resolve(3);
    await pending;
    const callbackId = fake.transformCallback.mock.results[0].value as number;

    fake.emit(callbackId, "quarvel://second-instance", { argv: ["quarvel", "--pair"], cwd: "/" });
    expect(handler).toHaveBeenCalledWith(
      { argv: ["quarvel", "--pair"], cwd: "/" },
      expect.objectContaining({ event: "quarvel://second-instance" }),
    );
  });

  it("unlistens with the event id, then unregisters the callback, and delivers nothing after", async () => {
    const handler = vi.fn();
    const pending = listen("appearance-resolved", handler);
    fake.last("plugin:event|listen").resolve(41);
    const unlisten = await pending;
    const callbackId = fake.transformCallback.mock.results[0].value as number;

    unlisten();
    const call = fake.last("plugin:event|unlisten");
    expect(call.args).toEqual({ event: "appearance-resolved", eventId: 41 });
    // An event already on its way is ignored, and the callback stays registered until the host answered.
    fake.emit(callbackId, "appearance-resolved", "light");
    expect(handler).not.toHaveBeenCalled();
    expect(fake.unregisterCallback).not.toHaveBeenCalled();

    call.resolve(null);
    await flush();
    expect(fake.unregisterCallback).toHaveBeenCalledWith(callbackId);
    expect(fake.callbacks.size).toBe(0);

    unlisten();
    expect(fake.calls.filter((c) => c.cmd === "plugin:event|unlisten")).toHaveLength(1);
  });

  it("unregisters the callback even when unlisten fails", async () => {
    const pending = listen("appearance-resolved", () => undefined);
    fake.last("plugin:event|listen").resolve(5);
    const unlisten = await pending;

    unlisten();
    fake.last("plugin:event|unlisten").reject("window closed");
    await flush();
    expect(fake.callbacks.size).toBe(0);
  });

  it("rejects with the host's text and frees the callback when the host refuses", async () => {
    const pending = listen("quarvel://file-changed", () => undefined);
    fake.last("plugin:event|listen").reject("command plugin:event|listen not allowed");
    await expect(pending).rejects.toBe("command plugin:event|listen not allowed");
    expect(fake.callbacks.size).toBe(0);
  });
});

describe("listenShared", () => {
  const registered = () => fake.calls.filter((c) => c.cmd === "plugin:event|listen");

  it("fans one host listener out to each subscriber, also past one that fails or leaves meanwhile", async () => {
    const seen: string[] = [];
    let leaveB: () => void = () => undefined;
    const a = listenShared("quarvel://file-changed", () => {
      seen.push("a");
      leaveB();
    });
    const b = listenShared("quarvel://file-changed", () => seen.push("b"));
    const c = listenShared("quarvel://file-changed", () => {
      seen.push("c");
      throw new Error("broken handler");
    });
    const d = listenShared("quarvel://file-changed", () => seen.push("d"));
    expect(registered()).toHaveLength(1);
    fake.last("plugin:event|listen").resolve(9);
    const [, unlistenB] = await Promise.all([a, b, c, d]);
    leaveB = unlistenB;
    const reported = vi.fn();
    vi.stubGlobal("reportError", reported);
    try {
      const callbackId = Number(registered()[0].args?.handler);
      fake.emit(callbackId, "quarvel://file-changed", {});
      await flush();
    } finally {
      vi.unstubAllGlobals();
    }
    expect(seen).toEqual(["a", "c", "d"]);
    expect(reported).toHaveBeenCalledWith(new Error("broken handler"));
  });

  it("ends the host listener with the last subscriber, also one that leaves before it is registered", async () => {
    const pending = listenShared("quarvel://file-changed", () => undefined);
    const other = listenShared("quarvel://file-changed", () => undefined);
    fake.last("plugin:event|listen").resolve(4);
    const [first, second] = await Promise.all([pending, other]);
    first();
    await flush();
    expect(fake.calls.filter((c) => c.cmd === "plugin:event|unlisten")).toHaveLength(0);
    second();
    second();
    await flush();
    expect(fake.calls.filter((c) => c.cmd === "plugin:event|unlisten")).toHaveLength(1);
    expect(fake.last("plugin:event|unlisten").args).toMatchObject({ eventId: 4 });
  });

  it("keeps listeners apart per event and per host", async () => {
    void listenShared("quarvel://file-changed", () => undefined);
    void listenShared("quarvel://second-instance", () => undefined);
    expect(registered()).toHaveLength(2);
    const before = fake;
    fake = new FakeHost();
    window.__QUARVEL_IPC__ = fake;
    void listenShared("quarvel://file-changed", () => undefined);
    expect(registered()).toHaveLength(1);
    expect(before.calls.filter((c) => c.cmd === "plugin:event|listen")).toHaveLength(2);
  });
});
