// Data from the watched files that the views cannot take must never blank the window: the
// title bar and its menu stay, and so does every view the bad data does not reach.
import "@testing-library/jest-dom/vitest";
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { ViewBoundary } from "./components/shell/ViewBoundary";
import { removeFakeHost } from "./lib/host.testing";
import { installConsoleHost, renderApp, stubResizeObserver } from "./test/consoleHost";

beforeAll(stubResizeObserver);

let configText: string;
let states: unknown;

beforeEach(() => {
  installConsoleHost({
    config: () => configText,
    otherFile: () => states,
    answers: { detail_sections: { whatToRun: true, whenToRun: true, howToRun: false } },
  });
});

afterEach(() => {
  cleanup();
  removeFakeHost();
  vi.restoreAllMocks();
});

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
