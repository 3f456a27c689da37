import "@testing-library/jest-dom/vitest";
import { cleanup, fireEvent, screen } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeHost, removeFakeHost } from "./lib/host.testing";
import { installConsoleHost, renderApp, stubResizeObserver } from "./test/consoleHost";

vi.mock("./components/process/ProcessList", () => ({ ProcessList: () => <ul data-testid="stub-list" /> }));

beforeAll(stubResizeObserver);

let fake: FakeHost;
const config = { firebase: { enabled: true, site_id: "riverside" }, processes: [] };
const statusFile = { firebase: { site_id: "riverside", site_name: "Riverside Showroom", connected: true } };

beforeEach(() => {
  fake = installConsoleHost({
    config: () => JSON.stringify(config),
    otherFile: (path) => (path === "tmp/service_status.json" ? statusFile : {}),
    answers: { hostname: "FRONT-DESK-01" },
  });
  fake.on("service_status", () => ({
    installed: true,
    running: false,
    state: "stopped",
    startType: "auto_start",
    statusFile: { exists: true, ageSecs: 200, stale: true },
  }));
  fake.on("service_start", (args) => {
    throw args.allowElevation ? "elevation was declined or could not be started" : "administrator rights are needed";
  });
});

afterEach(() => {
  cleanup();
  removeFakeHost();
});

const renderConsole = () => renderApp(20);

describe("App with the service", () => {
  it("starts a stopped service once, silently; a failed press of start service tells why", async () => {
    await renderConsole();
    expect(screen.getByTestId("footer-status")).toHaveTextContent("service not running on FRONT-DESK-01");
    expect(fake.callsOf("service_start").map((c) => c.args)).toEqual([{ allowElevation: false }]);
    expect(screen.queryByText("could not start the service")).toBeNull();

    fireEvent.click(screen.getByRole("button", { name: "start service" }));
    expect(await screen.findByText("could not start the service")).toBeInTheDocument();
    expect(screen.getByText("elevation was declined or could not be started")).toBeInTheDocument();
    expect(fake.callsOf("service_start").map((c) => c.args)).toEqual([
      { allowElevation: false },
      { allowElevation: true },
    ]);
  });

  it.each([
    [["quarvel-desktop.exe", "--restart-prompt"], true],
    [["quarvel-desktop.exe", "--restart-prompt=1"], false],
  ])("launch arguments %j open the restart prompt: %s", async (argv, opens) => {
    fake.on("launch_args", () => argv);
    await renderConsole();
    // Opened at 2:00; a slow render may already have seen a tick or two.
    if (opens) expect(screen.getByTestId("restart-remaining")).toHaveTextContent(/^(2:00|1:5\d)$/);
    else expect(screen.queryByTestId("restart-countdown")).toBeNull();
  });
});
