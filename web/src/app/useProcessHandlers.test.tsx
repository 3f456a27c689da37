import { act, renderHook } from "@testing-library/react";
import { useSyncExternalStore } from "react";
import { toast } from "sonner";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ConfirmRequest } from "../components/ui/confirm-dialog";
import { flushPromises } from "../lib/host.testing";
import { platformTexts } from "../lib/platform";
import type { AppStates } from "../models/appStateModel";
import { findProcess, processesOf, type MachineConfig, type ProcessEntry } from "../models/processModel";
import { createConfigStore } from "../stores/configStore";
import { NoLiveInstanceError, type killRestart } from "./killRestart";
import { useProcessHandlers, type RunStates } from "./useProcessHandlers";

vi.mock("sonner", () => ({ toast: { success: vi.fn(), error: vi.fn(), warning: vi.fn() } }));

const entry = (id: string, extra: Partial<ProcessEntry> = {}): ProcessEntry => ({
  id,
  name: id,
  exe_path: `C:\\Apps\\${id}.exe`,
  launch_mode: "always",
  ...extra,
});

interface Harness {
  file: { doc: MachineConfig; failWith: string | null; writes: number };
  states: { map: AppStates; writes: number };
  select: ReturnType<typeof vi.fn>;
  confirm: ReturnType<typeof vi.fn>;
  kill: ReturnType<typeof vi.fn>;
  result: { current: ReturnType<typeof useProcessHandlers> };
  rerender: (props: { selectedId: string | null }) => void;
  /** The confirmation most recently asked for. */
  lastConfirm: () => ConfirmRequest;
  names: () => string[];
}

async function setup(processes: ProcessEntry[], selectedId: string | null = null): Promise<Harness> {
  const file = { doc: { zeta: 1, processes } as MachineConfig, failWith: null as string | null, writes: 0 };
  const store = createConfigStore({
    read: async () => structuredClone(file.doc),
    write: async (config) => {
      if (file.failWith) throw file.failWith;
      file.doc = structuredClone(config);
      file.writes++;
    },
  });
  await store.reload();

  const states = { map: {} as AppStates, writes: 0 };
  const runStates: RunStates = {
    get states() {
      return states.map;
    },
    read: async () => structuredClone(states.map),
    mutate: async (change) => {
      states.map = change(structuredClone(states.map));
      states.writes++;
      return states.map;
    },
  };

  let ids = 0;
  const select = vi.fn();
  const confirm = vi.fn();
  const kill = vi.fn();
  const { result, rerender } = renderHook(
    ({ selectedId }: { selectedId: string | null }) => {
      const state = useSyncExternalStore(store.subscribe, store.getState);
      return useProcessHandlers({
        mutateConfig: store.mutate,
        processes: processesOf(state.config),
        selected: selectedId ? findProcess(state.config, selectedId) : undefined,
        select,
        confirm,
        runStates,
        newId: () => `new-${++ids}`,
        killRestart: kill as unknown as typeof killRestart,
      });
    },
    { initialProps: { selectedId } },
  );

  return {
    file,
    states,
    select,
    confirm,
    kill,
    result,
    rerender,
    lastConfirm: () => confirm.mock.calls.at(-1)![0] as ConfirmRequest,
    names: () => processesOf(file.doc).map((p) => String(p.name)),
  };
}

beforeEach(() => {
  vi.mocked(toast.success).mockClear();
  vi.mocked(toast.error).mockClear();
  vi.mocked(toast.warning).mockClear();
});

afterEach(() => {
  vi.clearAllMocks();
});

describe("list handlers", () => {
  it("adds blank processes with free names and selects each new one", async () => {
    const h = await setup([entry("cam", { name: "cam" })]);
    for (let i = 0; i < 3; i++) await act(() => h.result.current.add());
    expect(h.names()).toEqual(["cam", "untitled process", "untitled process 2", "untitled process 3"]);
    expect(h.select.mock.calls).toEqual([["new-1"], ["new-2"], ["new-3"]]);
    const added = processesOf(h.file.doc)[1];
    expect(added).toMatchObject({ id: "new-1", launch_mode: "off", exe_path: "" });
    expect(Object.keys(h.file.doc)).toEqual(["zeta", "processes"]);
  });

  it("duplicates a process, selects the copy and asks nothing", async () => {
    const h = await setup([entry("cam"), entry("led")]);
    act(() => h.result.current.handleProcessAction("duplicate", "cam"));
    await act(() => flushPromises());
    expect(h.confirm).not.toHaveBeenCalled();
    expect(h.names()).toEqual(["cam", "led", "cam (copy)"]);
    expect(processesOf(h.file.doc)[2]).toMatchObject({ id: "new-1", launch_mode: "off" });
    expect(h.select).toHaveBeenCalledWith("new-1");
  });

  it("asks before removing, names an unnamed process 'this process', and removes only on confirm", async () => {
    const h = await setup([entry("cam"), entry("blank", { name: "" })]);
    act(() => h.result.current.handleProcessAction("delete", "blank"));
    expect(h.lastConfirm()).toMatchObject({
      title: "remove process",
      description:
        "remove this process from this machine? quarvel will stop managing it. the process itself is left alone.",
      confirmLabel: "remove",
      destructive: true,
    });
    expect(h.file.writes).toBe(0);

    act(() => h.result.current.handleProcessAction("delete", "cam"));
    expect(h.lastConfirm().description).toBe(
      "remove cam from this machine? quarvel will stop managing it. the process itself is left alone.",
    );
    await act(async () => {
      h.lastConfirm().onConfirm();
      await flushPromises();
    });
    expect(h.names()).toEqual([""]);
  });

  it("ignores an action for an id that is not in the list", async () => {
    const h = await setup([entry("cam")]);
    for (const action of ["restart", "kill", "duplicate", "delete"] as const) {
      act(() => h.result.current.handleProcessAction(action, "gone"));
    }
    await act(() => flushPromises());
    expect(h.confirm).not.toHaveBeenCalled();
    expect(h.file.writes).toBe(0);
  });

  it("reorders through a fresh read, writing even when nothing moves", async () => {
    const h = await setup([entry("a"), entry("b"), entry("c")]);
    await act(() => h.result.current.reorder("a", 2));
    expect(processesOf(h.file.doc).map((p) => p.id)).toEqual(["b", "c", "a"]);
    await act(() => h.result.current.reorder("a", 7));
    expect(h.file.writes).toBe(2);
  });

  it.each<[string, (h: Harness) => Promise<unknown>]>([
    ["could not add the process", (h) => h.result.current.add()],
    ["could not reorder the processes", (h) => h.result.current.reorder("cam", 0)],
    [
      "could not duplicate the process",
      async (h) => {
        h.result.current.handleProcessAction("duplicate", "cam");
        await flushPromises();
      },
    ],
  ])("a failed write shows the error toast %s and selects nothing", async (title, run) => {
    const h = await setup([entry("cam")]);
    h.file.failWith = "the file is locked";
    await act(async () => {
      await run(h);
    });
    expect(toast.error).toHaveBeenCalledWith(title, { description: "the file is locked" });
    expect(h.select).not.toHaveBeenCalled();
  });
});

describe("detail handlers", () => {
  it("writes the panel's changes into the selected process only", async () => {
    const h = await setup([entry("cam"), entry("led")], "led");
    await act(async () => {
      await h.result.current.save({
        name: "led wall",
        exe_path: "C:\\led.exe",
        file_path: "",
        cwd: "",
        time_delay: "0",
        time_to_init: "10",
        relaunch_attempts: "5",
      });
    });
    act(() => h.result.current.priority("High"));
    await act(() => flushPromises());
    act(() => h.result.current.visibility("Hidden"));
    await act(() => flushPromises());
    act(() => h.result.current.schedules([{ days: ["mon"], ranges: [{ start: "09:00", stop: "17:00" }] }]));
    await act(() => flushPromises());

    const [cam, led] = processesOf(h.file.doc);
    expect(cam).toEqual(entry("cam"));
    expect(led).toMatchObject({
      name: "led wall",
      exe_path: "C:\\led.exe",
      priority: "High",
      visibility: "Hidden",
      schedules: [{ days: ["mon"], ranges: [{ start: "09:00", stop: "17:00" }] }],
    });
  });

  it("a save writes only the fields given into the fresh entry, and tells whether it was written", async () => {
    const h = await setup([entry("cam", { cwd: "C:\\old", time_delay: "3" })], "cam");
    // Another program changes the working folder after the panel showed it.
    h.file.doc = { zeta: 1, processes: [entry("cam", { cwd: "D:\\theirs", time_delay: "3" })] };
    let saved: boolean | undefined;
    await act(async () => {
      saved = await h.result.current.save({ time_delay: "9" });
    });
    expect(saved).toBe(true);
    expect(processesOf(h.file.doc)[0]).toEqual(entry("cam", { cwd: "D:\\theirs", time_delay: "9" }));

    h.file.failWith = "the file is locked";
    await act(async () => {
      saved = await h.result.current.save({ time_delay: "12" });
    });
    expect(saved).toBe(false);
    expect(toast.error).toHaveBeenCalledWith("could not save the process", { description: "the file is locked" });
  });

  it("reorders by the listed position when the file holds members that are not entries", async () => {
    const h = await setup([entry("a"), null, entry("b"), entry("c")] as ProcessEntry[]);
    // The list shows a, b, c: "c" dropped before "b" goes to listed position 1.
    await act(() => h.result.current.reorder("c", 1));
    expect(processesOf(h.file.doc).map((p) => p?.id ?? null)).toEqual(["a", null, "c", "b"]);
    await act(() => h.result.current.reorder("a", 2));
    expect(processesOf(h.file.doc).map((p) => p?.id ?? null)).toEqual([null, "c", "b", "a"]);
  });

  it("does nothing without a selection", async () => {
    const h = await setup([entry("cam")]);
    act(() => h.result.current.priority("High"));
    act(() => h.result.current.launchMode("off"));
    act(() => h.result.current.kill());
    await act(() => flushPromises());
    expect(h.file.writes).toBe(0);
    expect(h.confirm).not.toHaveBeenCalled();
  });

  it("reports an edit of a process another writer removed", async () => {
    const h = await setup([entry("cam")], "cam");
    h.file.doc = { processes: [] };
    act(() => h.result.current.priority("Low"));
    await act(() => flushPromises());
    expect(toast.error).toHaveBeenCalledWith("could not change the priority", {
      description: "process cam is no longer in config.json",
    });
  });

  it("refuses always-on without an exe path, and writes nothing", async () => {
    const h = await setup([entry("cam", { exe_path: "  ", launch_mode: "off" })], "cam");
    act(() => h.result.current.launchMode("always"));
    await act(() => flushPromises());
    expect(toast.warning).toHaveBeenCalledWith(platformTexts().pathRequired);
    expect(h.file.writes).toBe(0);
    expect(h.states.writes).toBe(0);
  });

  it("refuses scheduled without a name", async () => {
    const h = await setup([entry("cam", { name: " ", launch_mode: "off" })], "cam");
    act(() => h.result.current.launchMode("scheduled"));
    await act(() => flushPromises());
    expect(toast.warning).toHaveBeenCalledWith("name is required before a launch mode can be set");
    expect(h.file.writes).toBe(0);
  });

  it("always writes off, and marks a queued run state inactive", async () => {
    const h = await setup([entry("cam", { name: "", exe_path: "" })], "cam");
    h.states.map = { "41": { id: "cam", status: "QUEUED", timestamp: 10 } };
    act(() => h.result.current.launchMode("off"));
    await act(() => flushPromises());
    expect(processesOf(h.file.doc)[0]).toMatchObject({ launch_mode: "off", autolaunch: false });
    expect(h.states.map["41"]).toMatchObject({ id: "cam", status: "INACTIVE" });
  });

  it("marks a killed run state queued when the process is scheduled", async () => {
    const h = await setup([entry("cam", { launch_mode: "off" })], "cam");
    h.states.map = { "41": { id: "cam", status: "KILLED", timestamp: 10, extra: 1 } };
    act(() => h.result.current.launchMode("scheduled"));
    await act(() => flushPromises());
    expect(processesOf(h.file.doc)[0]).toMatchObject({ launch_mode: "scheduled", autolaunch: true });
    expect(h.states.map["41"]).toEqual({ id: "cam", status: "QUEUED", timestamp: 10, extra: 1 });
  });
});

describe("kill and restart", () => {
  it.each([
    [
      "kill",
      "always",
      {
        title: "kill process",
        description:
          "kill cam? it will be terminated, and because its launch mode is not off the service will start it again within a few seconds. set the launch mode to off first if you want it to stay stopped.",
        confirmLabel: "kill",
        destructive: true,
      },
    ],
    [
      "kill",
      "off",
      {
        title: "kill process",
        description:
          "kill cam? it will be terminated and stays stopped until you set its launch mode to always on or scheduled.",
        confirmLabel: "kill",
        destructive: true,
      },
    ],
    [
      "restart",
      "scheduled",
      {
        title: "restart process",
        description: "restart cam? this will briefly stop the process before the service relaunches it.",
        confirmLabel: "restart",
        destructive: false,
      },
    ],
    [
      "restart",
      "off",
      {
        title: "restart process",
        description:
          "restart cam? this will briefly stop the process before the service starts it again. its launch mode is off, so it will not be watched afterwards.",
        confirmLabel: "restart",
        destructive: false,
      },
    ],
  ] as const)("%s with launch mode %s asks first", async (action, mode, expected) => {
    const h = await setup([entry("cam", { launch_mode: mode })]);
    act(() => h.result.current.handleProcessAction(action, "cam"));
    expect(h.lastConfirm()).toMatchObject(expected);
    expect(h.kill).not.toHaveBeenCalled();
  });

  it.each([
    ["kill", "always", "cam was killed", "pid 42 — the service will start it again, because its launch mode is not off"],
    ["kill", "off", "cam was killed", "pid 42 — it stays stopped until you set its launch mode to always on or scheduled"],
    ["restart", "always", "cam was stopped", "pid 42 — the service relaunches it within a few seconds"],
    [
      "restart",
      "off",
      "cam was stopped",
      "pid 42 — the service starts it again within a few seconds, and leaves it alone after that because its launch mode is off",
    ],
  ] as const)("a confirmed %s (mode %s) reports its success", async (action, mode, title, description) => {
    const h = await setup([entry("cam", { launch_mode: mode })]);
    h.kill.mockResolvedValue({ pid: 42, method: "terminated", marker: "KILLED" });
    act(() => h.result.current.handleProcessAction(action, "cam"));
    await act(async () => {
      h.lastConfirm().onConfirm();
      await flushPromises();
    });
    expect(h.kill).toHaveBeenCalledWith(
      expect.objectContaining({ id: "cam" }),
      action,
      expect.objectContaining({ read: expect.any(Function), mutate: expect.any(Function) }),
    );
    expect(toast.success).toHaveBeenCalledWith(title, { description });
  });

  it.each([
    ["kill", "KILLED", "could not mark pid 42 as killed"],
    ["restart", "RESTARTING", "could not mark pid 42 as restarting"],
  ] as const)("a %s whose marker cannot be written reports the kill, then warns", async (action, marker, warning) => {
    const h = await setup([entry("cam")]);
    h.kill.mockResolvedValue({ pid: 42, method: "terminated", marker, markFailure: "the file is locked" });
    act(() => h.result.current.handleProcessAction(action, "cam"));
    await act(async () => {
      h.lastConfirm().onConfirm();
      await flushPromises();
    });
    expect(toast.success).toHaveBeenCalledWith(action === "kill" ? "cam was killed" : "cam was stopped", {
      description: expect.stringContaining("pid 42"),
    });
    expect(toast.warning).toHaveBeenCalledWith(warning, { description: "the file is locked" });
    expect(vi.mocked(toast.success).mock.invocationCallOrder[0]).toBeLessThan(
      vi.mocked(toast.warning).mock.invocationCallOrder[0],
    );
    expect(toast.error).not.toHaveBeenCalled();
  });

  it("works on the process as it was when the confirmation opened, reached from the panel", async () => {
    const h = await setup([entry("cam")], "cam");
    h.kill.mockResolvedValue({ pid: 7, method: "wm_close", marker: "RESTARTING" });
    act(() => h.result.current.restart());
    h.file.doc = { processes: [entry("cam", { exe_path: "C:\\other.exe" })] };
    await act(async () => {
      h.lastConfirm().onConfirm();
      await flushPromises();
    });
    expect(h.kill.mock.calls[0][0]).toEqual(entry("cam"));
  });

  it("holds kill and restart of a process while one runs for it, and lets them again after", async () => {
    const h = await setup([entry("cam"), entry("mic")]);
    let finish: (value: unknown) => void = () => {};
    h.kill.mockImplementationOnce(() => new Promise((resolve) => (finish = resolve)));
    act(() => h.result.current.handleProcessAction("kill", "cam"));
    const first = h.lastConfirm();
    // The confirmation was opened twice before the first one was confirmed.
    act(() => h.result.current.handleProcessAction("kill", "cam"));
    const second = h.lastConfirm();
    await act(async () => {
      first.onConfirm();
      await flushPromises();
    });
    expect(h.result.current.terminating).toEqual(new Set(["cam"]));
    await act(async () => {
      second.onConfirm();
      await flushPromises();
    });
    const asked = h.confirm.mock.calls.length;
    act(() => h.result.current.handleProcessAction("restart", "cam"));
    act(() => h.result.current.handleProcessAction("kill", "mic"));
    expect(h.confirm.mock.calls.length).toBe(asked + 1);
    expect(h.lastConfirm().title).toBe("kill process");
    expect(h.kill).toHaveBeenCalledTimes(1);

    await act(async () => {
      finish({ pid: 7, method: "terminated", marker: "KILLED" });
      await flushPromises();
    });
    expect(toast.success).toHaveBeenCalledTimes(1);
    expect(h.result.current.terminating).toEqual(new Set());
    act(() => h.result.current.handleProcessAction("restart", "cam"));
    expect(h.confirm.mock.calls.length).toBe(asked + 2);
  });

  it("shows a warning when no instance runs, and an error for other failures", async () => {
    const h = await setup([entry("cam")]);
    h.kill.mockRejectedValueOnce(new NoLiveInstanceError("cam"));
    h.kill.mockRejectedValueOnce("pid 9 could not be opened");
    for (const action of ["kill", "restart"] as const) {
      act(() => h.result.current.handleProcessAction(action, "cam"));
      await act(async () => {
        h.lastConfirm().onConfirm();
        await flushPromises();
      });
    }
    expect(toast.warning).toHaveBeenCalledWith("no running instance of cam was found");
    expect(toast.error).toHaveBeenCalledWith("could not restart cam", { description: "pid 9 could not be opened" });
    expect(toast.success).not.toHaveBeenCalled();
  });
});
