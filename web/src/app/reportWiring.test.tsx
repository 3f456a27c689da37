import "@testing-library/jest-dom/vitest";
import { act, cleanup, fireEvent, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { FakeHost, flushPromises, removeFakeHost } from "../lib/host.testing";
import { installConsoleHost, renderApp, stubResizeObserver } from "../test/consoleHost";

beforeAll(stubResizeObserver);

let fake: FakeHost;
const SHOT = "0".repeat(31) + "1.png";

beforeEach(() => {
  fake = installConsoleHost({ config: () => '{"processes":[]}' });
  fake.on("plugin:dialog|open", () => ["/shots/a.png"]);
  fake.on("stage_issue_screenshot", () => ({ id: SHOT, size: 10, kind: "png", preview: "data:image/png;base64,AA==" }));
  fake.on("discard_issue_screenshots", (args) => (args.ids as string[]).length);
  fake.on("agent_cli_start", (args) => `${args.mode}-${fake.callsOf("agent_cli_start").length - 1}`);
  fake.on("agent_cli_cancel", () => true);
});

afterEach(() => {
  cleanup();
  removeFakeHost();
});

const helperSays = (run: string, stream: string, line: string | null, code: number | null = null) =>
  act(async () => {
    fake.emit("quarvel://agent-cli", { run, stream, line, code });
    await flushPromises(10);
  });

describe("issue report in the console", () => {
  it("a second start with --pair while the report sends opens the join dialog only once sending ends", async () => {
    const user = userEvent.setup();
    await renderApp();
    await user.click(screen.getByTestId("app-menu-trigger"));
    await user.click(await screen.findByTestId("menu-report-issue"));
    expect(await screen.findByTestId("report-issue-dialog")).toBeInTheDocument();

    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "add screenshots or video" }));
      await flushPromises(20);
    });
    fireEvent.change(screen.getByTestId("report-description"), { target: { value: "the wall went dark" } });
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "submit" }));
      await flushPromises(10);
    });
    expect(fake.callsOf("agent_cli_start").map((c) => c.args.mode)).toEqual(["report-issue"]);

    await act(async () => {
      fake.emit("quarvel://second-instance", { argv: ["quarvel-desktop.exe", "--pair"], cwd: "C:\\" });
      await flushPromises(10);
    });
    expect(screen.getByTestId("report-issue-dialog")).toBeInTheDocument();
    expect(screen.queryByTestId("join-site-dialog")).toBeNull();
    expect(fake.callsOf("discard_issue_screenshots")).toHaveLength(0);

    await helperSays("report-issue-0", "stdout", '{"event":"done","value":{"issueNumber":5,"screenshotsAttached":1}}');
    await helperSays("report-issue-0", "exit", null, 0);
    expect(screen.queryByTestId("report-issue-dialog")).toBeNull();
    expect(await screen.findByTestId("join-site-dialog")).toBeInTheDocument();
    expect(await screen.findByText("thanks — your issue was sent as #5")).toBeInTheDocument();
    expect(fake.callsOf("discard_issue_screenshots")).toHaveLength(0);
    expect(fake.callsOf("agent_cli_start").map((c) => c.args.mode)).toEqual(["report-issue", "join"]);
  });
});
