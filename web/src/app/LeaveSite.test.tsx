import "@testing-library/jest-dom/vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AGENT_CLI_EVENT } from "../lib/agentHelper";
import { FakeHost, installFakeHost, removeFakeHost } from "../lib/host.testing";
import { LeaveSite } from "./LeaveSite";

let fake: FakeHost;
let state: string;

beforeEach(() => {
  vi.useFakeTimers();
  fake = installFakeHost();
  state = "running";
  fake
    .on("service_status", () => ({ installed: true, running: state === "running", state, startType: "auto_start" }))
    .on("service_stop", () => {
      throw "Elevation was declined";
    })
    .on("log_event", () => null)
    .on("agent_cli_start", () => {
      fake.emit(AGENT_CLI_EVENT, {
        run: "leave-1",
        stream: "stdout",
        line: '{"event":"done","value":{"deregistered":false}}',
        code: null,
      });
      fake.emit(AGENT_CLI_EVENT, { run: "leave-1", stream: "exit", line: null, code: 0 });
      return "leave-1";
    });
});

afterEach(() => {
  cleanup();
  removeFakeHost();
  vi.useRealTimers();
});

function renderDialog() {
  const props = { open: true, site: "Riverside Showroom", onClose: vi.fn(), onLeft: vi.fn(), onHold: vi.fn(() => vi.fn()) };
  render(<LeaveSite {...props} />);
  return props;
}

const press = async (name: string) => {
  fireEvent.click(screen.getByRole("button", { name }));
  await act(() => vi.advanceTimersByTimeAsync(1_000));
};

describe("LeaveSite", () => {
  it("a declined stop changes nothing and offers to try again, which can then complete", async () => {
    const props = renderDialog();
    expect(screen.getByText(/remove this machine from Riverside Showroom\?/)).toBeInTheDocument();
    await press("leave site");
    expect(screen.getByTestId("leave-error")).toHaveTextContent(
      "the administrator prompt was declined or could not be shown",
    );
    expect(
      screen.getByText(
        "leaving stops the quarvel service first, and it is still running. nothing on this machine changed — it is still paired to Riverside Showroom.",
      ),
    ).toBeInTheDocument();
    expect(fake.callsOf("agent_cli_start")).toHaveLength(0);

    state = "stopped";
    await press("try again");
    expect(
      screen.getByText(
        "this machine has left Riverside Showroom and is no longer monitored. its row is still on the dashboard — you can remove it there.",
      ),
    ).toBeInTheDocument();
    expect(props.onLeft).toHaveBeenCalledTimes(1);
    expect(props.onHold).toHaveBeenCalledTimes(2);
    expect(screen.queryByText("try again")).toBeNull();
  });

  it("names the site it left after the files have stopped naming it", async () => {
    state = "stopped";
    fake.on("service_start", () => {
      state = "running";
      return { method: "scm" };
    });
    const props = { open: true, site: "Riverside Showroom", onClose: vi.fn(), onLeft: vi.fn(), onHold: vi.fn(() => vi.fn()) };
    const { rerender } = render(<LeaveSite {...props} />);
    fireEvent.click(screen.getByRole("button", { name: "leave site" }));
    rerender(<LeaveSite {...props} site="" />);
    await act(() => vi.advanceTimersByTimeAsync(1_000));
    expect(
      screen.getByText(
        "this machine has left Riverside Showroom and is no longer monitored. its row is still on the dashboard — you can remove it there.",
      ),
    ).toBeInTheDocument();
  });

  it.each([
    ["windows: the flow stopped the service", false, "running", true],
    ["linux: the helper left the service stopped", true, "stopped", true],
    ["linux: the service still runs", true, "running", false],
  ])("%s — a silent helper can be stopped waiting for after 60 s", async (_, serviceLeaves, before, starts) => {
    state = before;
    let starts_ = 0;
    fake
      .on("service_stop", () => {
        state = "stopped";
        return { method: "scm" };
      })
      .on("service_start", () => {
        starts_++;
        state = "running";
        return { method: "scm" };
      })
      .on("agent_cli_cancel", () => true)
      .on("agent_cli_start", () => {
        if (serviceLeaves) state = before;
        return "leave-1";
      });
    const props = { open: true, site: "Riverside Showroom", onClose: vi.fn(), onLeft: vi.fn(), onHold: vi.fn(() => vi.fn()), serviceLeaves };
    render(<LeaveSite {...props} />);
    await press("leave site");
    await act(() => vi.advanceTimersByTimeAsync(58_000));
    expect(screen.queryByRole("button", { name: "stop waiting" })).toBeNull();
    expect(screen.getByRole("button", { name: "close" })).toBeDisabled();
    await act(() => vi.advanceTimersByTimeAsync(2_000));
    await press("stop waiting");
    expect(fake.callsOf("agent_cli_cancel")[0].args).toEqual({ run: "leave-1" });
    expect(screen.getByTestId("leave-error-text")).toHaveTextContent("stopped waiting for the leave helper");
    expect(starts_).toBe(starts ? 1 : 0);
    const told = screen.queryByText(/the quarvel service was started again\./);
    expect(told !== null).toBe(starts);
    fireEvent.click(screen.getByRole("button", { name: "close" }));
    expect(props.onClose).toHaveBeenCalled();
  });
});
