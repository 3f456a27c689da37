// Data from the watched files that the views cannot take must never blank the window: the
// title bar and its menu stay, and so does every view the bad data does not reach.
import "@testing-library/jest-dom/vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import App from "./App";
import { ViewBoundary } from "./components/shell/ViewBoundary";
import { FakeHost, JsonText, flushPromises, installFakeHost, removeFakeHost } from "./lib/host.testing";

beforeAll(() => {
  globalThis.ResizeObserver ??= class {
    observe() {}
    unobserve() {}
    disconnect() {}
  } as unknown as typeof ResizeObserver;
});

let fake: FakeHost;
let configText: string;
let states: unknown;

beforeEach(() => {
  fake = installFakeHost();
  fake.on("read_quarvel_json", (args) => (args.path === "config/config.json" ? new JsonText(configText) : states));
  for (const [cmd, answer] of Object.entries({
    hostname: "kiosk-7",
    startup_link_enabled: false,
    screen_recording_granted: null,
    accessibility_granted: null,
    clipboard_sharing: null,
    appearance_theme: "dark",
    kelpo_viewer_installed: false,
    launch_args: ["quarvel-desktop.exe"],
    sidebar_width: 288,
    sidebar_collapsed: false,
    detail_sections: { whatToRun: true, whenToRun: true, howToRun: false },
    "plugin:window|is_maximized": false,
  })) {
    fake.on(cmd, () => answer);
  }
});

afterEach(() => {
  cleanup();
  removeFakeHost();
  vi.restoreAllMocks();
});

async function renderApp() {
  render(<App />);
  await act(() => flushPromises(10));
}

const listedNames = () => screen.getAllByTestId("process-row").map((row) => row.textContent);

describe("bad data in the watched files", () => {
  it.each([
    ["null", null],
    ["a text", "cam"],
    ["a number", 7],
    ["a list", [{ id: "x" }]],
  ])("%s among the processes is skipped; the rest of the list and the title bar stay", async (_, bad) => {
    configText = JSON.stringify({ processes: [{ id: "a", name: "player" }, bad, { id: "b", name: "signage" }] });
    states = {};
    await renderApp();
    expect(screen.getByRole("banner")).toHaveAttribute("data-titlebar");
    expect(screen.getByTestId("app-menu-trigger")).toBeInTheDocument();
    expect(listedNames()).toEqual(["player", "signage"]);
    expect(screen.queryByTestId("view-error")).toBeNull();
  });

  it.each([1.7e15, 1e300, -5, 0])("a running process with timestamp %s shows no start time and no error", async (timestamp) => {
    configText = JSON.stringify({ processes: [{ id: "a", name: "player" }, { id: "b", name: "signage" }] });
    states = { "100": { id: "a", status: "RUNNING", timestamp } };
    await renderApp();
    fireEvent.click(screen.getAllByTestId("process-row")[0]);
    expect(screen.getByTestId("detail-status")).toHaveTextContent("running");
    expect(screen.queryByTestId("detail-started")).toBeNull();
    expect(screen.queryByTestId("view-error")).toBeNull();
    expect(listedNames()).toEqual(["player", "signage"]);
  });
});

describe("ViewBoundary", () => {
  function Fragile({ data }: { data: { text: string } | null }) {
    return <p>{data!.text}</p>;
  }

  it("shows a short error in place of a view that throws, and tries the view again on new data", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const view = (data: { text: string } | null) => (
      <div>
        <header data-titlebar="">title</header>
        <ViewBoundary resetKeys={[data]}>
          <Fragile data={data} />
        </ViewBoundary>
      </div>
    );
    const { rerender } = render(view(null));
    expect(screen.getByText("title")).toBeInTheDocument();
    expect(screen.getByRole("alert")).toHaveTextContent("this part of the console could not be shown");

    rerender(view({ text: "fixed" }));
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.getByText("fixed")).toBeInTheDocument();
  });
});
