import "@testing-library/jest-dom/vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { FakeHost, flushPromises, installFakeHost, removeFakeHost } from "../../lib/host.testing";
import { useWindowControls } from "../../hooks/useWindowControls";
import { WindowControls } from "./WindowControls";

/** The controls as the title bar wires them. */
function WiredControls() {
  return <WindowControls {...useWindowControls()} />;
}

let fake: FakeHost;
let maximized = false;

beforeEach(() => {
  fake = installFakeHost();
  maximized = false;
  fake.on("plugin:window|is_maximized", () => maximized);
  for (const cmd of ["minimize", "toggle_maximize", "close"]) fake.on(`plugin:window|${cmd}`, () => null);
});

afterEach(() => {
  cleanup();
  removeFakeHost();
});

describe("WindowControls", () => {
  it("reads the maximised state at mount and after each resize", async () => {
    maximized = true;
    render(<WiredControls />);
    await act(() => flushPromises());
    const toggle = screen.getByTestId("window-maximize");
    expect(toggle).toHaveAccessibleName("restore");
    expect(toggle).toHaveAttribute("data-maximized");

    maximized = false;
    await act(async () => {
      window.dispatchEvent(new Event("resize"));
      await flushPromises();
    });
    expect(toggle).toHaveAccessibleName("maximise");
    expect(toggle).not.toHaveAttribute("data-maximized");
  });

  it("sends the window commands", async () => {
    render(<WiredControls />);
    await act(() => flushPromises());
    for (const name of ["minimise", "maximise", "close"]) fireEvent.click(screen.getByRole("button", { name }));
    await act(() => flushPromises());
    expect(fake.calls.map((c) => c.cmd).filter((cmd) => cmd !== "plugin:window|is_maximized")).toEqual([
      "plugin:window|minimize",
      "plugin:window|toggle_maximize",
      "plugin:window|close",
    ]);
  });

  it("does nothing, and fails nothing, outside the desktop program", async () => {
    removeFakeHost();
    render(<WiredControls />);
    await act(() => flushPromises());
    for (const name of ["minimise", "maximise", "close"]) fireEvent.click(screen.getByRole("button", { name }));
    await act(() => flushPromises());
    expect(screen.getByTestId("window-maximize")).toHaveAccessibleName("maximise");
  });
});
