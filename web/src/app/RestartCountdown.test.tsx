import "@testing-library/jest-dom/vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { formatRemaining, newCountdown, tickCountdown, togglePause } from "../models/restartCountdown";
import { RestartCountdown } from "./RestartCountdown";
import { STOPPED_WAITING } from "../lib/agentHelper";
import type { HelperWatchOptions } from "../hooks/useHelperWatch";

describe("Countdown", () => {
  it.each([
    [120, "2:00"],
    [65, "1:05"],
    [9, "0:09"],
    [0, "0:00"],
    [-4, "0:00"],
    [600, "10:00"],
  ])("formatRemaining(%d) is %s", (seconds, text) => {
    expect(formatRemaining(seconds)).toBe(text);
  });

  it("starts at whole seconds, never below 0, and stops at 0 or while paused", () => {
    expect(newCountdown()).toEqual({ remaining: 120, paused: false });
    expect(newCountdown(4.9).remaining).toBe(4);
    expect(newCountdown(-3).remaining).toBe(0);
    expect(tickCountdown({ remaining: 1, paused: false })).toEqual({ remaining: 0, paused: false });
    expect(tickCountdown({ remaining: 0, paused: false }).remaining).toBe(0);
    expect(tickCountdown(togglePause(newCountdown(5))).remaining).toBe(5);
  });
});

/** A helper stand-in whose runs stay pending until the test settles them or stops waiting. */
function helper() {
  const runs: Array<{ mode: string; resolve: () => void; reject: (text: string) => void; line: () => void }> = [];
  const run = vi.fn(
    (mode: string, watch: HelperWatchOptions) =>
      new Promise<void>((resolve, reject) => {
        watch.signal.addEventListener("abort", () => reject(new Error(STOPPED_WAITING)));
        runs.push({ mode, resolve, reject: (text) => reject(new Error(text)), line: watch.onActivity });
      }),
  );
  const modes = () => runs.map((r) => r.mode);
  return { run, runs, modes };
}

const remaining = () => screen.getByTestId("restart-remaining").textContent;
const pause = () => screen.getByTestId("restart-pause");
const button = (name: string) => screen.getByRole("button", { name });

async function seconds(n: number) {
  for (let i = 0; i < n; i++) {
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1_000);
    });
  }
}

async function settle(fn: () => void) {
  await act(async () => {
    fn();
    await Promise.resolve();
  });
}

function open(run: ReturnType<typeof helper>["run"]) {
  const onClose = vi.fn();
  const view = render(<RestartCountdown open onClose={onClose} runHelper={run} />);
  return { onClose, view };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("RestartCountdown", () => {
  it("counts 120 ticks down to one restart request; Escape and outside presses change nothing", async () => {
    const h = helper();
    const { onClose } = open(h.run);
    expect(remaining()).toBe("2:00");
    expect(screen.getByText("restarting automatically")).toBeInTheDocument();
    fireEvent.keyDown(screen.getByTestId("restart-countdown"), { key: "Escape" });
    fireEvent.pointerDown(document.body);
    await seconds(119);
    expect(remaining()).toBe("0:01");
    expect(h.run).not.toHaveBeenCalled();
    await seconds(1);
    expect(remaining()).toBe("0:00");
    expect(h.modes()).toEqual(["reboot-now"]);
    expect(button("restarting…")).toBeDisabled();
    expect(button("cancel")).toBeDisabled();
    expect(pause()).toBeDisabled();
    await seconds(5);
    expect(h.modes()).toEqual(["reboot-now"]);
    expect(onClose).not.toHaveBeenCalled();
    await settle(() => h.runs[0].resolve());
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("after a failed automatic restart neither time nor the pause switch retries; only restart now does", async () => {
    const h = helper();
    open(h.run);
    await seconds(120);
    await settle(() => h.runs[0].reject("shutdown was refused"));
    const error = screen.getByTestId("restart-error");
    expect(error).toHaveTextContent("could not restart this machine");
    expect(error).toHaveTextContent("shutdown was refused");
    expect(remaining()).toBe("0:00");
    await seconds(10);
    fireEvent.click(pause());
    expect(screen.getByText("countdown paused")).toBeInTheDocument();
    fireEvent.click(pause());
    await seconds(3);
    expect(h.modes()).toEqual(["reboot-now"]);
    fireEvent.click(button("restart now"));
    expect(h.modes()).toEqual(["reboot-now", "reboot-now"]);
    expect(screen.queryByTestId("restart-error")).toBeNull();
  });

  it("after a resume the first tick comes one whole second later, not the rest of the paused second", async () => {
    const h = helper();
    open(h.run);
    await seconds(30);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(400);
    });
    fireEvent.click(pause());
    await seconds(5);
    expect(remaining()).toBe("1:30");
    fireEvent.click(pause());
    await act(async () => {
      await vi.advanceTimersByTimeAsync(999);
    });
    expect(remaining()).toBe("1:30");
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(remaining()).toBe("1:29");
    await seconds(1);
    expect(remaining()).toBe("1:28");
  });

  it("holds the countdown while a request runs: cancel at 0:02 never ends in a restart", async () => {
    const h = helper();
    const { onClose } = open(h.run);
    await seconds(118);
    expect(remaining()).toBe("0:02");
    fireEvent.click(button("cancel"));
    expect(button("cancelling…")).toBeDisabled();
    await seconds(10);
    expect(remaining()).toBe("0:02");
    await settle(() => h.runs[0].resolve());
    await seconds(10);
    expect(h.modes()).toEqual(["dismiss-reboot"]);
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("a restart now that fails leaves the countdown where it was, then it goes on", async () => {
    const h = helper();
    open(h.run);
    await seconds(30);
    fireEvent.click(button("restart now"));
    await seconds(5);
    expect(remaining()).toBe("1:30");
    await settle(() => h.runs[0].reject("the agent helper exited with code 3"));
    expect(screen.getByTestId("restart-error")).toHaveTextContent("the agent helper exited with code 3");
    expect(button("restart now")).toBeEnabled();
    await seconds(1);
    expect(remaining()).toBe("1:29");
  });

  it("a failed cancel stays open, paused, shows why, and can be closed without another run", async () => {
    const h = helper();
    const { onClose } = open(h.run);
    await seconds(100);
    fireEvent.click(button("cancel"));
    await settle(() => h.runs[0].reject("the helper could not be started"));
    expect(onClose).not.toHaveBeenCalled();
    const error = screen.getByTestId("restart-error");
    expect(error).toHaveTextContent("could not cancel the restart");
    expect(error).toHaveTextContent("the helper could not be started");
    expect(pause()).toBeChecked();
    expect(screen.getByText("countdown paused")).toBeInTheDocument();
    expect(button("restart now")).toBeEnabled();
    await seconds(30);
    expect(remaining()).toBe("0:20");
    fireEvent.click(button("close"));
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(h.modes()).toEqual(["dismiss-reboot"]);
  });

  it.each([
    ["cancel", "dismiss-reboot", "could not cancel the restart"],
    ["restart now", "reboot-now", "could not restart this machine"],
  ])("offers stop waiting after 60 s without a line of a %s run", async (name, mode, title) => {
    const h = helper();
    const { onClose } = open(h.run);
    await seconds(10);
    fireEvent.click(button(name));
    await seconds(59);
    h.runs[0].line(); // a line restarts the minute
    await seconds(59);
    expect(screen.queryByRole("button", { name: "stop waiting" })).toBeNull();
    await seconds(1);
    fireEvent.click(button("stop waiting"));
    await settle(() => undefined);
    expect(screen.queryByRole("button", { name: "stop waiting" })).toBeNull();
    expect(screen.getByTestId("restart-error")).toHaveTextContent(title);
    expect(screen.getByTestId("restart-error")).toHaveTextContent(STOPPED_WAITING);
    expect(h.modes()).toEqual([mode]);
    expect(onClose).not.toHaveBeenCalled();
  });

  it("a reopening after 0:00 starts again at 2:00 and restarts only when the new countdown ends", async () => {
    const h = helper();
    const { onClose, view } = open(h.run);
    await seconds(120);
    await settle(() => h.runs[0].reject("refused"));
    view.rerender(<RestartCountdown open={false} onClose={onClose} runHelper={h.run} />);
    await seconds(5);
    view.rerender(<RestartCountdown open onClose={onClose} runHelper={h.run} />);
    expect(remaining()).toBe("2:00");
    expect(screen.queryByTestId("restart-error")).toBeNull();
    await seconds(119);
    expect(h.modes()).toEqual(["reboot-now"]);
    await seconds(1);
    expect(h.modes()).toEqual(["reboot-now", "reboot-now"]);
  });
});
