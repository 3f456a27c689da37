import "@testing-library/jest-dom/vitest";
import { act, cleanup, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { PLATFORM_TEXTS } from "../../lib/platform";
import type { AppStatus } from "../../models/appStateModel";
import type { ProcessEntry, ScheduleBlock } from "../../models/processModel";
import { field, retype, STORED, STORED_DRAFT } from "../../test/processFields";
import { TooltipProvider } from "../ui";
import { ProcessDetail, type PathPickers, type ProcessDetailProps } from "./ProcessDetail";

const pickExecutable = vi.fn<PathPickers["executable"]>();
const pickFile = vi.fn<PathPickers["file"]>();
const pickFolder = vi.fn<PathPickers["folder"]>();

const SAVED_BLOCKS: ScheduleBlock[] = [{ days: ["sat"], ranges: [{ start: "10:00", stop: "12:00" }] }];

vi.mock("../schedule/ScheduleEditorDialog", () => ({
  ScheduleEditorDialog: (props: {
    open: boolean;
    schedules: unknown;
    scheduleTimezone?: string;
    onClose: () => void;
    onSave: (blocks: ScheduleBlock[]) => void;
  }) => (
    <div data-testid="schedule-editor" data-open={String(props.open)} data-timezone={props.scheduleTimezone}>
      <pre data-testid="schedule-editor-input">{JSON.stringify(props.schedules)}</pre>
      <button
        onClick={() => {
          props.onSave(SAVED_BLOCKS);
          props.onClose();
        }}
      >
        save schedule
      </button>
      <button onClick={props.onClose}>cancel</button>
    </div>
  ),
}));

// ---- the engine pieces jsdom lacks ----

const observers: FakeResizeObserver[] = [];

class FakeResizeObserver {
  targets: Element[] = [];
  constructor(readonly callback: ResizeObserverCallback) {
    observers.push(this);
  }
  observe(target: Element) {
    this.targets.push(target);
  }
  unobserve() {}
  disconnect() {
    this.targets = [];
  }
}

function resizeBody(width: number) {
  const body = screen.getByTestId("detail-header").nextElementSibling!;
  act(() => {
    for (const o of observers) {
      if (o.targets.includes(body)) {
        o.callback([{ target: body, contentRect: { width } } as unknown as ResizeObserverEntry], o as unknown as ResizeObserver);
      }
    }
  });
}

beforeEach(() => {
  observers.length = 0;
  vi.stubGlobal("ResizeObserver", FakeResizeObserver);
  // What the select list needs from the engine.
  Element.prototype.hasPointerCapture ??= () => false;
  Element.prototype.releasePointerCapture ??= () => undefined;
  Element.prototype.scrollIntoView ??= () => undefined;
});

afterEach(() => {
  cleanup();
  vi.clearAllMocks();
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

// ---- fixture ----

const ALL_OPEN = { whatToRun: true, whenToRun: true, howToRun: true };

function setup(overrides: Partial<ProcessDetailProps> = {}) {
  const props: ProcessDetailProps = {
    process: STORED,
    status: "RUNNING",
    startedAt: null,
    sections: ALL_OPEN,
    onSectionToggle: vi.fn(),
    onSave: vi.fn(),
    onLaunchMode: vi.fn(),
    onSchedules: vi.fn(),
    onPriority: vi.fn(),
    onVisibility: vi.fn(),
    onRestart: vi.fn(),
    onKill: vi.fn(),
    pickers: { executable: pickExecutable, file: pickFile, folder: pickFolder },
    onPickerError: vi.fn(),
    texts: PLATFORM_TEXTS.windows,
    ...overrides,
  };
  const view = (p: ProcessDetailProps) => (
    <TooltipProvider delayDuration={0} disableHoverableContent>
      <ProcessDetail {...p} />
    </TooltipProvider>
  );
  const result = render(view(props));
  const user = userEvent.setup();
  return {
    props,
    user,
    ...result,
    /** The configuration store delivers a new copy of the record. */
    storeDelivers: (process: ProcessEntry) => result.rerender(view({ ...props, process })),
  };
}

// ---- tests ----

describe("saving the text fields", () => {
  it.each([
    ["time_delay", " 7 ", "7"],
    ["time_delay", "-1", "0"],
    ["time_delay", "1.50", "1.50"],
    ["time_to_init", "5", "10"],
    ["time_to_init", "abc", "10"],
    ["relaunch_attempts", "2.5", "5"],
    ["relaunch_attempts", "0", "0"],
    ["name", "  front cam ", "front cam"],
    ["exe_path", " D:\\tools\\run.bat ", "D:\\tools\\run.bat"],
  ])("%s typed as %j is saved as %j, alone", async (id, typed, saved) => {
    const { user, props } = setup();
    await retype(user, id, typed);
    await user.tab();
    expect(props.onSave).toHaveBeenCalledTimes(1);
    expect(props.onSave).toHaveBeenCalledWith({ [id]: saved });
    expect(field(id).value).toBe(saved);
  });

  it("saves nothing and undoes blanks or invalid numbers that change nothing stored", async () => {
    const { user, props } = setup({ process: { ...STORED, time_delay: "0" } });
    await retype(user, "time_delay", "abc");
    await user.tab();
    await retype(user, "cwd", " C:\\apps ");
    await user.tab();
    expect(props.onSave).not.toHaveBeenCalled();
    expect(field("time_delay").value).toBe("0");
    expect(field("cwd").value).toBe("C:\\apps");
  });
});

describe("browsing for paths", () => {
  it.each([
    ["browse for an executable", "exe_path", pickExecutable],
    ["browse for a file", "file_path", pickFile],
    ["browse for a working directory", "cwd", pickFolder],
  ] as const)("%s opens at the field's text and saves the pick at once", async (name, id, picker) => {
    vi.mocked(picker).mockResolvedValue("E:\\picked\\thing");
    const { user, props } = setup();
    await retype(user, id, "typed");
    await user.click(screen.getByRole("button", { name }));
    expect(vi.mocked(picker).mock.calls[0][0]).toBe("typed");
    expect(props.onSave).toHaveBeenLastCalledWith({ [id]: "E:\\picked\\thing" });
    expect(field(id).value).toBe("E:\\picked\\thing");
  });

  it("changes nothing when the pick is cancelled", async () => {
    vi.mocked(pickExecutable).mockResolvedValue(null);
    const { user, props } = setup();
    await user.click(screen.getByRole("button", { name: "browse for an executable" }));
    expect(props.onSave).not.toHaveBeenCalled();
    expect(field("exe_path").value).toBe(STORED.exe_path);
  });

  it("reports a failing picker", async () => {
    vi.mocked(pickFolder).mockRejectedValue("no dialog service");
    const { user, props } = setup();
    await user.click(screen.getByRole("button", { name: "browse for a working directory" }));
    expect(props.onPickerError).toHaveBeenCalledWith("no dialog service");
    expect(props.onSave).not.toHaveBeenCalled();
  });
});

describe("launch mode", () => {
  it("calls onLaunchMode for another option only", async () => {
    const { user, props } = setup();
    expect(screen.getByTestId("launch-mode-always")).toHaveAttribute("aria-checked", "true");
    expect(screen.getByTestId("launch-mode-off")).toHaveAttribute("aria-checked", "false");
    expect(screen.getByTestId("launch-mode-indicator")).toHaveClass("bg-success-solid");
    expect(screen.getByRole("radiogroup", { name: "launch mode" })).toBe(screen.getByTestId("launch-mode"));

    await user.click(screen.getByTestId("launch-mode-always"));
    expect(props.onLaunchMode).not.toHaveBeenCalled();
    await user.click(screen.getByTestId("launch-mode-scheduled"));
    expect(props.onLaunchMode).toHaveBeenCalledWith("scheduled");
    await user.click(screen.getByTestId("launch-mode-off"));
    expect(props.onLaunchMode).toHaveBeenLastCalledWith("off");
  });

  it("with mode off, notes it on the how-to-run toggle and dims the fields", () => {
    setup({ process: { ...STORED, launch_mode: "off", autolaunch: false } });
    expect(screen.getByTestId("how-to-run-toggle")).toHaveTextContent("how to run· applies once a launch mode is set");
    expect(screen.getByTestId("when-to-run-timing")).toHaveAttribute("data-dimmed");
    expect(screen.getByTestId("how-to-run-fields")).toHaveAttribute("data-dimmed");
    expect(screen.getByTestId("launch-mode-indicator")).toHaveClass("bg-muted");
  });

  it("with a mode set, has no note and nothing dimmed", () => {
    setup();
    expect(screen.getByTestId("how-to-run-toggle")).not.toHaveTextContent("applies once");
    expect(screen.getByTestId("when-to-run-timing")).not.toHaveAttribute("data-dimmed");
    expect(screen.getByTestId("how-to-run-fields")).not.toHaveAttribute("data-dimmed");
  });

  it("shows the schedule summary only while scheduled", () => {
    const blocks = [{ days: ["mon", "tue"], ranges: [{ start: "09:00", stop: "17:00" }] }] as ScheduleBlock[];
    const { storeDelivers } = setup({ process: { ...STORED, schedules: blocks } });
    expect(screen.queryByTestId("schedule-note")).toBeNull();
    storeDelivers({ ...STORED, launch_mode: "scheduled", schedules: blocks });
    expect(screen.getByTestId("schedule-note")).toHaveTextContent("mon, tue: 09:00-17:00");
    expect(screen.getByTestId("launch-mode-indicator")).toHaveClass("bg-info-solid");
  });

  it("opens the schedule editor with the process's schedules, saves through onSchedules and closes", async () => {
    const blocks = [{ days: ["sun"], ranges: [{ start: "22:00", stop: "02:00" }] }] as ScheduleBlock[];
    const { user, props } = setup({ process: { ...STORED, schedules: blocks }, scheduleTimezone: "Europe/Oslo" });
    expect(screen.queryByTestId("schedule-editor")).toBeNull();

    await user.click(screen.getByTestId("edit-schedule"));
    const editor = screen.getByTestId("schedule-editor");
    expect(editor).toHaveAttribute("data-open", "true");
    expect(editor).toHaveAttribute("data-timezone", "Europe/Oslo");
    expect(JSON.parse(within(editor).getByTestId("schedule-editor-input").textContent!)).toEqual(blocks);

    await user.click(within(editor).getByRole("button", { name: "save schedule" }));
    expect(props.onSchedules).toHaveBeenCalledWith(SAVED_BLOCKS);
    expect(screen.queryByTestId("schedule-editor")).toBeNull();

    await user.click(screen.getByTestId("edit-schedule"));
    await user.click(screen.getByRole("button", { name: "cancel" }));
    expect(screen.queryByTestId("schedule-editor")).toBeNull();
    expect(props.onSchedules).toHaveBeenCalledTimes(1);
  });
});

describe("priority and visibility", () => {
  it("are absent where the platform has no launch options", () => {
    setup({ texts: PLATFORM_TEXTS.macos });
    expect(screen.queryByTestId("priority")).toBeNull();
    expect(screen.queryByTestId("visibility")).toBeNull();
    expect(field("relaunch_attempts")).not.toBeNull();
    expect(screen.getByText(PLATFORM_TEXTS.macos.label)).toBeInTheDocument();
  });

  it("show an unknown priority as normal and the legacy Hide as hidden", () => {
    setup({ process: { ...STORED, priority: "high", visibility: "Hide" } });
    expect(screen.getByTestId("priority")).toHaveTextContent("normal");
    expect(screen.getByTestId("visibility")).toHaveTextContent("hidden");
  });

  it("call their handlers with the value as listed", async () => {
    const { user, props } = setup();
    await user.click(screen.getByTestId("priority"));
    await user.click(await screen.findByRole("option", { name: "realtime" }));
    expect(props.onPriority).toHaveBeenCalledWith("Realtime");

    await user.click(screen.getByTestId("visibility"));
    await user.click(await screen.findByRole("option", { name: "hidden" }));
    expect(props.onVisibility).toHaveBeenCalledWith("Hidden");
  });
});

describe("header", () => {
  it.each<[AppStatus, string]>([
    ["INACTIVE", "inactive"],
    ["QUEUED", "queued"],
    ["KILLED", "killed"],
    ["STOPPED", "stopped"],
    ["LAUNCH_FAILED", "failed"],
  ])("with status %s the restart and kill buttons are disabled and say why", async (status, label) => {
    const { user, props } = setup({ status, startedAt: Date.now() - 60_000 });
    expect(screen.getByTestId("detail-status")).toHaveTextContent(label);
    expect(screen.queryByTestId("detail-started")).toBeNull();

    const restart = screen.getByRole("button", { name: "restart process" });
    const kill = screen.getByRole("button", { name: "kill process" });
    expect(restart).toHaveAttribute("aria-disabled", "true");
    expect(kill).toHaveAttribute("aria-disabled", "true");
    await user.click(restart);
    await user.click(kill);
    expect(props.onRestart).not.toHaveBeenCalled();
    expect(props.onKill).not.toHaveBeenCalled();

    await user.hover(restart);
    expect(await screen.findByRole("tooltip")).toHaveTextContent(`restart — nothing to restart while this process is ${label}`);
    await user.unhover(restart);

    // From the keyboard: the button takes the focus and the reason is its description.
    restart.focus();
    kill.blur();
    await user.tab();
    expect(kill).toHaveFocus();
    const tip = await screen.findByRole("tooltip", { name: /^kill/ });
    expect(tip).toHaveTextContent(`kill — nothing to terminate while this process is ${label}`);
    expect(kill).toHaveAccessibleDescription(`kill — nothing to terminate while this process is ${label}`);
  });

  it("while running, restarts and kills, and tells how long ago it started", async () => {
    const startedAt = Date.now() - 5 * 60_000 - 2_000;
    const { user, props } = setup({ status: "RUNNING", startedAt });
    expect(screen.getByTestId("detail-status")).toHaveTextContent("running");
    expect(screen.getByTestId("detail-status")).toHaveClass("text-success");
    const started = screen.getByTestId("detail-started");
    expect(started).toHaveTextContent("started 5 minutes ago");
    expect(started).toHaveAttribute("data-started-at", String(startedAt));

    await user.click(screen.getByRole("button", { name: "restart process" }));
    await user.click(screen.getByRole("button", { name: "kill process" }));
    expect(props.onRestart).toHaveBeenCalledTimes(1);
    expect(props.onKill).toHaveBeenCalledTimes(1);
  });

  it("gives the start time as a tooltip", async () => {
    const startedAt = new Date(2024, 2, 9, 14, 5, 7).getTime(); // a Saturday
    const { user } = setup({ status: "STALLED", startedAt });
    await user.hover(screen.getByTestId("detail-started"));
    expect(await screen.findByRole("tooltip")).toHaveTextContent("launched Sat 9 Mar, 14:05:07");
  });
});

describe("sections and layout", () => {
  it("opens and closes sections through onSectionToggle and shows only open ones", async () => {
    const { user, props } = setup({ sections: { whatToRun: true, whenToRun: false, howToRun: false } });
    expect(field("exe_path")).not.toBeNull();
    expect(screen.queryByTestId("launch-mode")).toBeNull();
    expect(field("relaunch_attempts")).toBeNull();

    await user.click(screen.getByTestId("what-to-run-toggle"));
    await user.click(screen.getByTestId("how-to-run-toggle"));
    expect(props.onSectionToggle).toHaveBeenNthCalledWith(1, "whatToRun", false);
    expect(props.onSectionToggle).toHaveBeenNthCalledWith(2, "howToRun", true);
  });

  it.each([
    [500, "1", "1"],
    [672, "2", "2"],
    [895, "2", "2"],
    [896, "2", "3"],
  ])("a body %ipx wide puts %s timing and %s how-to-run pairs in a row", (width, timing, how) => {
    setup();
    resizeBody(width);
    expect(screen.getByTestId("when-to-run-timing")).toHaveAttribute("data-pairs", timing);
    expect(screen.getByTestId("how-to-run-fields")).toHaveAttribute("data-pairs", how);
  });

  it("names each field with its key", () => {
    setup();
    for (const id of ["name", "exe_path", "file_path", "cwd", "time_delay", "time_to_init", "relaunch_attempts"]) {
      expect(field(id)?.value).toBe(STORED_DRAFT[id as keyof typeof STORED_DRAFT]);
    }
    expect(field("name")).toHaveAttribute("placeholder", "name of your process");
  });
});
