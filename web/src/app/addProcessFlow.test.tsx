import "@testing-library/jest-dom/vitest";
import { act, cleanup, renderHook, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { toast } from "sonner";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeHost, flushPromises, removeFakeHost } from "../lib/host.testing";
import { installConsoleHost, renderApp, stubResizeObserver } from "../test/consoleHost";
import { setRowDragging } from "../models/rowDrag";
import { useAddProcessFlow } from "./useAddProcessFlow";

// The list only shows what the shell gives it: the selection and the files-dragged-over flag.
vi.mock("../components/process/ProcessList", () => ({
  ProcessList: (props: { selectedId: string | null; dragOver: boolean }) => (
    <div data-testid="stub-list" data-selected={props.selectedId ?? ""} data-drag-over={String(props.dragOver)} />
  ),
}));
vi.mock("../components/process/ProcessDetail", () => ({
  ProcessDetail: (props: { process: { id: string } }) => <section>details of {props.process.id}</section>,
}));

beforeAll(stubResizeObserver);

const LOCAL_DATA = "/home/u/.local/share";
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

let fake: FakeHost;
let configText: string;
let writes: number;
let failWrites: number;
/** The machine's files; folders end in "/". */
let files: Set<string>;

const isFolder = (path: string) => files.has(path.replace(/\/*$/, "/"));

function hostAnswers() {
  writes = 0;
  failWrites = 0;
  files = new Set(["/show/Kiosk.exe", "/show/notes.txt", "/show/Cam.exe", "/show/sync.py", "/show/Wall.exe", "/show/"]);
  configText =
    '{"site_id": 7, "processes": [{"id": "cam", "name": "cam", "launch_mode": "always"}], "extra": {"keep": true}}';
  fake = installConsoleHost({
    config: () => configText,
    answers: { screen_recording_granted: null, accessibility_granted: null, clipboard_sharing: null, startup_link_enabled: null },
  });
  fake.on("write_quarvel_json", (args, call) => {
    if (failWrites > 0) {
      failWrites -= 1;
      throw "could not write config/config.json: disk full";
    }
    writes += 1;
    if (args.path === "config/config.json") configText = call.argsText!.slice('{"path":"config/config.json","json":'.length, -1);
    return { lock: "acquired", waitedMs: 0, attempts: 1, bytes: 2 };
  });
  fake.on("plugin:path|resolve_directory", (args) => {
    if (args.directory !== 5) throw `unsupported directory ${args.directory}`;
    return LOCAL_DATA;
  });
  fake.on("plugin:fs|exists", (args) => files.has(String(args.path)) || isFolder(String(args.path)));
  fake.on("plugin:fs|stat", (args) => {
    const path = String(args.path);
    if (!files.has(path) && !isFolder(path)) throw `${path}: no such file or directory`;
    return { isFile: !isFolder(path), isDirectory: isFolder(path), isSymlink: false, size: 0, mtime: null };
  });
  fake.on("plugin:fs|read_dir", () => {
    throw "not listed in these tests";
  });
  fake.on("plugin:dialog|open", () => "/usr/bin/python3");
}

beforeEach(hostAnswers);

afterEach(() => {
  // Toasts outlive the page in the toast library's own store.
  toast.dismiss();
  cleanup();
  removeFakeHost();
  setRowDragging(false);
});

async function drop(...paths: string[]) {
  await act(async () => {
    fake.emit("shell://drag-enter", { paths, position: { x: 5, y: 5 } });
    fake.emit("shell://drag-drop", { paths, position: { x: 5, y: 5 } });
    await flushPromises(20);
  });
}

const dialog = () => screen.getByTestId("drop-confirm");
const processes = () => JSON.parse(configText).processes as Record<string, unknown>[];

describe("adding processes by dropping files", () => {
  it("shows the overlay while files are over the window, refuses what it cannot run and queues the rest", async () => {
    await renderApp();
    await act(async () => fake.emit("shell://drag-enter", { paths: ["/show/Kiosk.exe"], position: { x: 1, y: 1 } }));
    expect(screen.getByTestId("drop-overlay")).toHaveTextContent("drop to add a process");
    expect(screen.getByTestId("stub-list")).toHaveAttribute("data-drag-over", "true");
    await act(async () => fake.emit("shell://drag-leave", {}));
    expect(screen.queryByTestId("drop-overlay")).toBeNull();

    await drop("/show/Kiosk.exe", "/show/notes.txt", "/show/sync.py", "/show/gone.exe", "/show/KIOSK.exe");
    expect(screen.queryByTestId("drop-overlay")).toBeNull();
    expect(await screen.findByText("notes.txt was not added")).toBeInTheDocument();
    expect(screen.getByText("quarvel does not know how to launch a .txt file")).toBeInTheDocument();
    expect(screen.getByText("gone.exe was not added")).toBeInTheDocument();

    const view = within(dialog());
    expect(view.getByRole("heading", { name: "add process" })).toBeInTheDocument();
    expect(view.getByText(/quarvel read this as an application\./)).toBeInTheDocument();
    expect(view.getByTestId("drop-remaining")).toHaveTextContent("1 more file is waiting.");
    expect(view.getByTestId("drop-name")).toHaveValue("kiosk");
    expect(view.getByTestId("drop-name")).toHaveFocus();
    expect(view.getByText("/show/Kiosk.exe")).toBeInTheDocument();
    expect(view.queryByText("path / args")).toBeNull();

    await userEvent.click(view.getByRole("button", { name: "skip" }));
    const next = within(dialog());
    expect(next.getByText("quarvel read this as a script.")).toBeInTheDocument();
    expect(next.queryByTestId("drop-remaining")).toBeNull();
    expect(next.getByText("path / args")).toBeInTheDocument();
  });

  it("ignores file drags while a process row is being dragged", async () => {
    await renderApp();
    setRowDragging(true);
    await drop("/show/Kiosk.exe");
    expect(screen.queryByTestId("drop-overlay")).toBeNull();
    expect(screen.queryByTestId("drop-confirm")).toBeNull();
    setRowDragging(false);
    await drop("/show/Kiosk.exe");
    expect(dialog()).toBeInTheDocument();
  });

  it("adds the confirmed card with a fresh id first and launch mode off, keeps the rest, selects it and toasts", async () => {
    const user = userEvent.setup();
    await renderApp();
    await drop("/show/Kiosk.exe");
    const name = within(dialog()).getByTestId("drop-name");
    await user.clear(name);
    await user.type(name, "  front door  ");
    await user.click(within(dialog()).getByRole("button", { name: "add process" }));
    await act(() => flushPromises(10));

    const written = JSON.parse(configText);
    expect(Object.keys(written)).toEqual(["site_id", "processes", "extra"]);
    expect(written.extra).toEqual({ keep: true });
    expect(processes()[0]).toEqual({ id: "cam", name: "cam", launch_mode: "always" });
    const added = processes()[1];
    expect(Object.keys(added)).toEqual([
      "id", "name", "exe_path", "file_path", "cwd", "priority", "visibility",
      "time_delay", "time_to_init", "relaunch_attempts", "launch_mode", "autolaunch", "schedules",
    ]);
    expect(added).toMatchObject({ name: "front door", exe_path: "/show/Kiosk.exe", cwd: "/show", launch_mode: "off" });
    expect(added.id).toMatch(UUID);
    expect(screen.getByTestId("stub-list")).toHaveAttribute("data-selected", added.id);
    expect(await screen.findByText("front door was added")).toBeInTheDocument();
    expect(screen.getByText("its launch mode is off — nothing will start it until you change that")).toBeInTheDocument();
    expect(screen.queryByTestId("drop-confirm")).toBeNull();
  });

  it("does nothing on Enter while the card is blocked, and asks for the program where none was found", async () => {
    const user = userEvent.setup();
    await renderApp();
    await drop("/show/Cam.exe", "/show/sync.py");

    const name = within(dialog()).getByTestId("drop-name");
    expect(within(dialog()).getByRole("alert")).toHaveTextContent("a process named cam already exists on this machine");
    await user.type(name, "{Enter}");
    expect(writes).toBe(0);
    expect(within(dialog()).getByRole("button", { name: "add process" })).toBeDisabled();

    await user.type(name, " 2{Enter}");
    await act(() => flushPromises(10));
    expect(processes().map((p) => p.name)).toEqual(["cam", "cam 2"]);

    // The script found no Python: its program is asked for, by hand or through the picker.
    const view = within(dialog());
    expect(view.getByRole("alert")).toHaveTextContent("no program was found to run this — point this at the executable");
    expect(view.getByTestId("drop-exe")).toHaveAttribute("placeholder", "the program that should open this file");
    await user.click(view.getByRole("button", { name: "browse for an executable" }));
    await waitFor(() => expect(view.getByTestId("drop-exe")).toHaveValue("/usr/bin/python3"));
    expect(view.queryByRole("alert")).toBeNull();
    expect(fake.calls.find((c) => c.cmd === "plugin:dialog|open")?.args).toMatchObject({
      options: { title: "select an executable or script", directory: false, multiple: false },
    });
  });

  it("puts a card whose write failed back at the front, with its edits", async () => {
    const user = userEvent.setup();
    await renderApp();
    await drop("/show/Kiosk.exe", "/show/Wall.exe");
    const name = within(dialog()).getByTestId("drop-name");
    await user.type(name, " lobby");
    failWrites = 1;
    await user.click(within(dialog()).getByRole("button", { name: "add process" }));
    await act(() => flushPromises(10));

    expect(await screen.findByText("could not add the process")).toBeInTheDocument();
    expect(screen.getByText("could not write config/config.json: disk full")).toBeInTheDocument();
    expect(within(dialog()).getByTestId("drop-name")).toHaveValue("kiosk lobby");
    expect(within(dialog()).getByTestId("drop-remaining")).toHaveTextContent("1 more file is waiting.");

    await user.click(within(dialog()).getByRole("button", { name: "add process" }));
    await act(() => flushPromises(10));
    expect(processes().map((p) => p.name)).toEqual(["cam", "kiosk lobby"]);
    expect(within(dialog()).getByTestId("drop-name")).toHaveValue("wall");
  });

  it("refuses the add when the fresh read holds a process of that name, keeping the card", async () => {
    const user = userEvent.setup();
    await renderApp();
    await drop("/show/Kiosk.exe");
    // Another writer adds a "Kiosk" after the console's last read.
    configText = '{"processes": [{"id": "cam", "name": "cam"}, {"id": "k", "name": " Kiosk"}]}';
    await user.click(within(dialog()).getByRole("button", { name: "add process" }));
    await act(() => flushPromises(10));

    expect(await screen.findByText("could not add the process")).toBeInTheDocument();
    expect(screen.getByText("a process named kiosk already exists on this machine")).toBeInTheDocument();
    expect(writes).toBe(0);
    expect(within(dialog()).getByTestId("drop-name")).toHaveValue("kiosk");
  });

  it("counts failing file-system questions as a missing path", async () => {
    await renderApp();
    fake.on("plugin:fs|exists", () => {
      throw "never asked";
    });
    fake.on("plugin:path|resolve_directory", () => {
      throw "unsupported directory 5";
    });
    await drop("/show/Kiosk.exe");
    // Failing questions are answers of their own: a missing path, nothing unreadable.
    expect(await screen.findByText("Kiosk.exe was not added")).toBeInTheDocument();
    expect(screen.getByText("this path no longer exists")).toBeInTheDocument();
  });
});

describe("useAddProcessFlow", () => {
  it("reports a drop that could not be read at all", async () => {
    const error = vi.spyOn(toast, "error");
    const { result } = renderHook(() =>
      useAddProcessFlow({
        config: { processes: [] },
        applyConfigChange: async () => undefined,
        select: () => {},
        analysisOptions: async () => {
          throw new Error("the shell went away");
        },
      }),
    );
    await act(() => result.current.handleDrop(["/show/Kiosk.exe"]));
    expect(error).toHaveBeenCalledWith("could not read what was dropped", { description: "the shell went away" });
    expect(result.current.queue).toEqual([]);
    error.mockRestore();
  });
});
