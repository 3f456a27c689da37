import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ServiceStatus } from "../lib/host";
import { flushPromises } from "../lib/host.testing";
import { createServiceStatusStore, type ServiceStatusIo } from "./serviceStatusStore";

const NOW = new Date(2026, 5, 1, 12, 0, 0).getTime();
const minutesAgo = (m: number) => {
  const d = new Date(NOW - m * 60_000);
  const p = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}:00`;
};

const status = (state: string, over: Partial<ServiceStatus> = {}): ServiceStatus => ({
  installed: true,
  running: state === "running",
  state,
  startType: "auto_start",
  statusFile: { exists: true, ageSecs: 1, stale: false },
  ...over,
});

/** A fake host whose service answers come from a list, the last one repeating. */
function fakeIo(answers: ServiceStatus[], marker: () => Promise<unknown> = async () => ({})) {
  let next = 0;
  const io = {
    status: vi.fn(async () => answers[Math.min(next++, answers.length - 1)]),
    start: vi.fn(async () => ({ method: "scm" as const, stateBefore: "stopped" })),
    readStatusFile: vi.fn(async () => ({ service: { version: "4.2.0" } })),
    readUpdateMarker: vi.fn(marker),
    now: () => NOW,
  } satisfies ServiceStatusIo;
  return io;
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

async function poll(times = 1) {
  for (let i = 0; i < times; i++) {
    await vi.advanceTimersByTimeAsync(15_000);
    await flushPromises();
  }
}

describe("automatic start", () => {
  it.each([
    ["stopped: started once, unelevated", [status("stopped")], 1],
    ["running at load, stopped later: never", [status("running"), status("stopped")], 0],
    ["not installed, then installed and stopped", [status("stopped", { installed: false }), status("stopped")], 1],
    ["start_pending, then stopped", [status("start_pending"), status("stopped")], 1],
  ])("%s", async (_name, answers, starts) => {
    const io = fakeIo(answers);
    const store = createServiceStatusStore(io);
    store.open();
    await flushPromises();
    await poll(4);
    expect(io.start).toHaveBeenCalledTimes(starts);
    if (starts) expect(io.start).toHaveBeenCalledWith(false);
    store.close();
  });

  it("a refused automatic start is recorded, silent and not retried", async () => {
    const io = fakeIo([status("stopped")]);
    io.start.mockRejectedValue("administrator rights are needed");
    const store = createServiceStatusStore(io);
    store.open();
    await flushPromises();
    await poll(3);
    expect(io.start).toHaveBeenCalledTimes(1);
    expect(store.getState()).toMatchObject({ starting: false, error: "administrator rights are needed" });
    store.close();
  });

  it("a hold blocks it, and after the release it stays off", async () => {
    const io = fakeIo([status("stopped")]);
    const store = createServiceStatusStore(io);
    const release = store.hold();
    store.open();
    await flushPromises();
    await poll(2);
    release();
    release();
    await poll(2);
    expect(io.start).not.toHaveBeenCalled();
    // A second release does not take away another holder's hold.
    const other = store.hold();
    release();
    other();
  });

  it.each([
    ["nine minutes old: waits, then starts once the marker is gone", [{ started_at: minutesAgo(9) }, {}], 1, 1],
    ["eleven minutes old: starts", [{ started_at: minutesAgo(11) }], 1, 0],
    ["unreadable marker: starts", ["fail"], 1, 0],
  ])("update marker %s", async (_name, markers, starts, startsAfterFirst) => {
    let reads = 0;
    const io = fakeIo([status("stopped")], async () => {
      const m = markers[Math.min(reads++, markers.length - 1)];
      if (m === "fail") throw "the file is locked";
      return m;
    });
    const store = createServiceStatusStore(io);
    store.open();
    await flushPromises();
    expect(io.start).toHaveBeenCalledTimes(starts - startsAfterFirst);
    await poll(3);
    expect(io.start).toHaveBeenCalledTimes(starts);
    store.close();
  });

  it("a marker answer overtaken by a newer status is dropped; the newer status decides", async () => {
    const markerAnswers: Array<(value: unknown) => void> = [];
    const io = fakeIo([status("stopped"), status("start_pending")], () =>
      new Promise((resolve) => markerAnswers.push(resolve)),
    );
    const store = createServiceStatusStore(io);
    store.open();
    await flushPromises();
    expect(markerAnswers).toHaveLength(1);
    await poll(); // someone else is starting it meanwhile
    markerAnswers[0]({});
    await flushPromises();
    await poll(2);
    expect(io.start).not.toHaveBeenCalled();
    store.close();
  });
});

describe("store", () => {
  it("polls the service every 15 s and re-reads both 2 s and 6 s after a start", async () => {
    const io = fakeIo([status("running")]);
    const store = createServiceStatusStore(io);
    store.open();
    await flushPromises();
    expect(io.status).toHaveBeenCalledTimes(1);
    expect(store.getState().statusFile).toEqual({ service: { version: "4.2.0" } });
    await poll(2);
    expect([io.status.mock.calls.length, io.readStatusFile.mock.calls.length]).toEqual([3, 1]);

    const pending = store.start();
    expect(store.getState()).toMatchObject({ starting: true, error: null });
    await pending;
    expect(store.getState().starting).toBe(false);
    expect(io.start).toHaveBeenCalledWith(true);
    await vi.advanceTimersByTimeAsync(2_000);
    expect(io.readStatusFile).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(4_000);
    expect(io.readStatusFile).toHaveBeenCalledTimes(3);
    store.close();
  });

  it("a failed start schedules no re-reads; a failed status keeps the last one", async () => {
    const io = fakeIo([status("running")]);
    const store = createServiceStatusStore(io);
    store.open();
    await flushPromises();
    io.start.mockRejectedValueOnce("elevation was declined or could not be started");
    await expect(store.start()).rejects.toBe("elevation was declined or could not be started");
    io.status.mockRejectedValueOnce("the service manager is not reachable");
    await vi.advanceTimersByTimeAsync(15_000);
    expect(store.getState()).toMatchObject({
      status: status("running"),
      error: "the service manager is not reachable",
      starting: false,
    });
    expect(io.readStatusFile).toHaveBeenCalledTimes(1);
    store.close();
  });

  it("wakes its listeners only when an answer differs from the one held", async () => {
    const io = fakeIo([status("running"), status("running"), status("stopped")]);
    const store = createServiceStatusStore(io);
    const woken = vi.fn();
    store.subscribe(woken);
    store.open();
    await flushPromises();
    const first = store.getState();
    woken.mockClear();
    store.refresh();
    await flushPromises();
    expect(woken).not.toHaveBeenCalled();
    expect(store.getState()).toBe(first);
    io.readStatusFile.mockResolvedValueOnce({ service: { version: "4.2.1" } });
    await poll();
    store.refresh();
    await flushPromises();
    expect(store.getState()).toMatchObject({ status: status("stopped"), statusFile: { service: { version: "4.2.1" } } });
    expect(woken).toHaveBeenCalled();
    store.close();
  });

  it("an answer overtaken by a newer one lands nothing", async () => {
    const io = fakeIo([status("running")]);
    const answers: Array<(value: ServiceStatus) => void> = [];
    const store = createServiceStatusStore(io);
    store.open();
    await flushPromises();
    io.status.mockImplementation(() => new Promise((resolve) => answers.push(resolve)));
    store.refresh();
    store.refresh();
    answers[1](status("stopped"));
    await flushPromises();
    answers[0](status("running"));
    await flushPromises();
    expect(store.getState().status).toEqual(status("stopped"));
    store.close();
  });

  it("an answer that is no object is a failure and starts nothing", async () => {
    const io = fakeIo([null as unknown as ServiceStatus]);
    const store = createServiceStatusStore(io);
    store.open();
    await flushPromises();
    expect(store.getState()).toMatchObject({ status: null, error: "the service status answer is not an object" });
    expect(io.start).not.toHaveBeenCalled();
    store.close();
  });

  it("answers after the close change nothing and the re-read timers end", async () => {
    const io = fakeIo([status("running")]);
    const store = createServiceStatusStore(io);
    store.open();
    const started = store.start();
    store.close();
    await started;
    await vi.advanceTimersByTimeAsync(30_000);
    expect(store.getState().status).toBeNull();
    expect(io.status).toHaveBeenCalledTimes(1);
    expect(io.readStatusFile).toHaveBeenCalledTimes(1);
  });
});
