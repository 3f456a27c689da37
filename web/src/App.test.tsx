import "@testing-library/jest-dom/vitest";
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import App from "./App";
import { FakeHost, JsonText, flushPromises, removeFakeHost } from "./lib/host.testing";
import { installConsoleHost, renderApp, stubResizeObserver } from "./test/consoleHost";

// The list and the panel are views of their own; here they only expose what the shell gives them.
vi.mock("./components/process/ProcessList", () => ({
  ProcessList: (props: {
    processes: { id: string; name?: string }[];
    selectedId: string | null;
    onSelect: (id: string) => void;
    onAction: (action: string, id: string) => void;
    onAdd: () => void;
  }) => (
    <ul data-testid="stub-list" data-selected={props.selectedId ?? ""}>
      {props.processes.map((p) => (
        <li key={p.id}>
          <button type="button" onClick={() => props.onSelect(p.id)}>
            select {p.id}
          </button>
          <button type="button" onClick={() => props.onAction("delete", p.id)}>
            delete {p.id}
          </button>
        </li>
      ))}
      <button type="button" onClick={props.onAdd}>
        add
      </button>
    </ul>
  ),
}));
vi.mock("./components/process/ProcessDetail", () => ({
  ProcessDetail: (props: { process: { id: string }; status: string }) => (
    <section data-testid="stub-detail" data-status={props.status}>
      details of {props.process.id}
      <input aria-label="name field" />
    </section>
  ),
}));
vi.mock("./hooks/useDetailSections", () => ({
  useDetailSections: () => ({ sections: { whatToRun: true, whenToRun: true, howToRun: false }, toggle: () => {} }),
}));

beforeAll(stubResizeObserver);

let fake: FakeHost;
let configText: string;

function hostAnswers() {
  configText = JSON.stringify({ processes: [{ id: "cam", name: "cam" }, { id: "led", name: "led" }] });
  fake = installConsoleHost({
    config: () => configText,
    otherFile: () => ({ "41": { id: "cam", status: "RUNNING", timestamp: 5 } }),
  });
  fake.on("write_quarvel_json", (args, call) => {
    if (args.path === "config/config.json") {
      configText = call.argsText!.slice('{"path":"config/config.json","json":'.length, -1);
    }
    return { lock: "acquired", waitedMs: 0, attempts: 1, bytes: 2 };
  });
  fake.on("set_startup_link", (args) => args.enabled);
  fake.on("set_appearance_theme", (args) => args.theme);
}

beforeEach(() => {
  hostAnswers();
});

afterEach(() => {
  cleanup();
  removeFakeHost();
  vi.useRealTimers();
});

async function openMenu(user: ReturnType<typeof userEvent.setup>) {
  await user.click(screen.getByTestId("app-menu-trigger"));
  return screen.findByRole("menu");
}

describe("App", () => {
  it("shows the loading text until the configuration is read, then asks for a selection", async () => {
    let answer!: (value: unknown) => void;
    fake.on("read_quarvel_json", (args) =>
      args.path === "config/config.json" ? new Promise((resolve) => (answer = resolve)) : {},
    );
    render(<App />);
    expect(screen.getByText("reading config.json…")).toBeInTheDocument();
    await act(async () => {
      answer(new JsonText(configText));
      await flushPromises(10);
    });
    expect(screen.getByText("select a process to view its details")).toBeInTheDocument();
  });

  it("shows the selected process's panel with its run state, and clears the selection when the process leaves config.json", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    await renderApp();
    fireEvent.click(screen.getByRole("button", { name: "select cam" }));
    expect(screen.getByTestId("stub-detail")).toHaveTextContent("details of cam");
    expect(screen.getByTestId("stub-detail")).toHaveAttribute("data-status", "RUNNING");

    configText = JSON.stringify({ processes: [{ id: "led", name: "led" }] });
    await act(async () => {
      fake.emit("quarvel://file-changed", { file: "config", path: "config/config.json", at: 1 });
      vi.advanceTimersByTime(80);
      await flushPromises(10);
    });
    expect(screen.queryByTestId("stub-detail")).not.toBeInTheDocument();
    expect(screen.getByTestId("stub-list")).toHaveAttribute("data-selected", "");
    expect(screen.getByText("select a process to view its details")).toBeInTheDocument();
  });

  it("confirms a removal in the confirmation dialog before writing", async () => {
    const user = userEvent.setup();
    await renderApp();
    await user.click(screen.getByRole("button", { name: "delete led" }));
    const dialog = await screen.findByRole("dialog");
    expect(dialog).toHaveAccessibleName("remove process");
    expect(fake.callsOf("write_quarvel_json")).toHaveLength(0);
    await user.click(within(dialog).getByRole("button", { name: "remove" }));
    await act(() => flushPromises(10));
    expect(JSON.parse(configText).processes.map((p: { id: string }) => p.id)).toEqual(["cam"]);
    await waitFor(() => expect(screen.queryByRole("dialog")).not.toBeInTheDocument());
  });

  it("keeps the web view's context menu for text fields only", async () => {
    await renderApp();
    fireEvent.click(screen.getByRole("button", { name: "select cam" }));
    expect(fireEvent.contextMenu(screen.getByTestId("stub-list"))).toBe(false);
    expect(fireEvent.contextMenu(document.body)).toBe(false);
    expect(fireEvent.contextMenu(screen.getByRole("textbox", { name: "name field" }))).toBe(true);
  });

  it("asks the permissions at mount and again on focus; unknown answers show no notice", async () => {
    await renderApp();
    const asked = () => fake.callsOf("accessibility_granted").length;
    expect(asked()).toBe(1);
    await act(async () => {
      window.dispatchEvent(new Event("focus"));
      await flushPromises();
    });
    expect(asked()).toBe(2);
    expect(fake.callsOf("screen_recording_granted")).toHaveLength(2);
    expect(fake.callsOf("clipboard_sharing")).toHaveLength(2);
    expect(screen.queryByRole("alert")).not.toBeInTheDocument();
  });

  it("shows a notice for a permission the host reports off, and reports a failing settings request", async () => {
    fake.on("accessibility_granted", () => false);
    fake.on("request_accessibility", () => {
      throw "not supported";
    });
    await renderApp();
    const banner = screen.getByTestId("accessibility-banner");
    expect(screen.queryByTestId("screen-recording-banner")).not.toBeInTheDocument();
    fireEvent.click(within(banner).getByRole("button", { name: "open system settings" }));
    expect(await screen.findByText("could not open system settings")).toBeInTheDocument();
  });
});

describe("App menu wiring", () => {
  it("has no start-on-login item when the host cannot tell", async () => {
    fake.on("startup_link_enabled", () => {
      throw "shell folder unavailable";
    });
    const user = userEvent.setup();
    await renderApp();
    await openMenu(user);
    expect(screen.queryByTestId("menu-start-on-login")).not.toBeInTheDocument();
    expect(screen.getByTestId("menu-join-site")).toHaveTextContent("join site");
    expect(screen.queryByTestId("menu-leave-site")).not.toBeInTheDocument();
  });

  it("changes start on login and shows what the host answers", async () => {
    let link = false;
    fake.on("startup_link_enabled", () => link).on("set_startup_link", (args) => (link = args.enabled === true));
    const user = userEvent.setup();
    await renderApp();
    await openMenu(user);
    const item = screen.getByTestId("menu-start-on-login");
    expect(item).toHaveAttribute("aria-checked", "false");
    await user.click(item);
    await act(() => flushPromises());
    expect(fake.callsOf("set_startup_link").map((c) => c.args)).toEqual([{ enabled: true }]);
    await openMenu(user);
    expect(screen.getByTestId("menu-start-on-login")).toHaveAttribute("aria-checked", "true");
    await user.keyboard("{Escape}");

    // The tray turned it off meanwhile: the menu reads it as it opens.
    link = false;
    await openMenu(user);
    await act(() => flushPromises());
    expect(screen.getByTestId("menu-start-on-login")).toHaveAttribute("aria-checked", "false");
  });

  it("reports a failed start-on-login change and keeps the known state", async () => {
    fake.on("set_startup_link", () => {
      throw "access is denied";
    });
    const user = userEvent.setup();
    await renderApp();
    await openMenu(user);
    await user.click(screen.getByTestId("menu-start-on-login"));
    expect(await screen.findByText("could not change start on login")).toBeInTheDocument();
    await openMenu(user);
    expect(screen.getByTestId("menu-start-on-login")).toHaveAttribute("aria-checked", "false");
  });

  it("restarts the service through the restart flag, never with service_restart", async () => {
    const user = userEvent.setup();
    await renderApp();
    await openMenu(user);
    await user.click(screen.getByTestId("menu-restart-service"));
    await act(() => flushPromises());
    expect(fake.callsOf("write_quarvel_json").map((c) => c.args)).toEqual([{ path: "tmp/restart.flag", json: {} }]);
    expect(fake.callsOf("service_restart")).toHaveLength(0);
    expect(await screen.findByText("restarting the quarvel service")).toBeInTheDocument();
  });

  it("reports a failed restart", async () => {
    fake.on("write_quarvel_json", () => {
      throw "tmp is read-only";
    });
    const user = userEvent.setup();
    await renderApp();
    await openMenu(user);
    await user.click(screen.getByTestId("menu-restart-service"));
    expect(await screen.findByText("could not restart the service")).toBeInTheDocument();
    expect(screen.getByText("tmp is read-only")).toBeInTheDocument();
  });
});

describe("site dialogs wiring", () => {
  it("a launch with --pair --server dev opens the join dialog on that server and a finished join toasts", async () => {
    fake.on("launch_args", () => ["quarvel-desktop.exe", "--pair", "--server", "dev"]);
    fake.on("agent_cli_start", () => "join-1");
    fake.on("agent_cli_cancel", () => true);
    await renderApp();
    expect(screen.getByTestId("join-site-dialog")).toBeInTheDocument();
    expect(fake.callsOf("agent_cli_start").map((c) => c.args)).toEqual([{ mode: "join", payload: null, server: "dev" }]);

    await act(async () => {
      const send = (stream: string, line: string | null, code: number | null = null) =>
        fake.emit("quarvel://agent-cli", { run: "join-1", stream, line, code });
      send("stdout", '{"event":"authorized","value":{"siteId":"s-1","serviceRestarted":false}}');
      send("exit", null, 0);
      await flushPromises(10);
    });
    expect(await screen.findByText("this machine joined a site")).toBeInTheDocument();

    const user = userEvent.setup();
    await user.click(within(screen.getByTestId("join-site-dialog")).getByRole("button", { name: "close" }));
    await act(() => flushPromises(10));
    expect(screen.queryByTestId("join-site-dialog")).toBeNull();
  });

  it("opens the join dialog from the app menu while the machine is not paired", async () => {
    const user = userEvent.setup();
    await renderApp();
    await openMenu(user);
    await user.click(screen.getByTestId("menu-join-site"));
    expect(await screen.findByTestId("join-site-dialog")).toBeInTheDocument();
  });
});
