import "@testing-library/jest-dom/vitest";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { ConfirmDialog, type ConfirmRequest } from "./confirm-dialog";
import { DIALOG_OPEN_ATTRIBUTE } from "./dialog";

afterEach(cleanup);

function request(overrides: Partial<ConfirmRequest> = {}): ConfirmRequest {
  return {
    title: "kill notepad?",
    description: "the process is ended at once.",
    confirmLabel: "kill",
    destructive: true,
    onConfirm: vi.fn(),
    ...overrides,
  };
}

/** The page shell's wiring: the request lives in state and closing clears it. */
function Shell({ initial, onClose }: { initial: ConfirmRequest; onClose?: () => void }) {
  const [pending, setPending] = useState<ConfirmRequest | null>(initial);
  return (
    <>
      <header data-titlebar data-testid="titlebar">
        <button type="button">menu</button>
      </header>
      <main data-testid="page">page</main>
      <ConfirmDialog
        request={pending}
        onClose={() => {
          onClose?.();
          setPending(null);
        }}
      />
    </>
  );
}

// Radix starts listening for outside presses on the next tick after opening.
const nextTick = () => act(() => new Promise((resolve) => setTimeout(resolve, 0)));

describe("ConfirmDialog", () => {
  it("shows nothing without a request", () => {
    render(<ConfirmDialog request={null} onClose={vi.fn()} />);
    expect(screen.queryByRole("dialog")).not.toBeInTheDocument();
  });

  it("shows the request with cancel and the confirm label, and no close button", () => {
    render(<Shell initial={request()} />);
    const dialog = screen.getByRole("dialog");
    expect(dialog).toHaveAccessibleName("kill notepad?");
    expect(dialog).toHaveAccessibleDescription("the process is ended at once.");
    expect(screen.getByRole("button", { name: "cancel" })).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "kill" })).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Close" })).not.toBeInTheDocument();
  });

  it.each([
    [true, "bg-destructive"],
    [false, "bg-primary"],
  ])("dresses the confirm button by the destructive flag (%s)", (destructive, look) => {
    render(<Shell initial={request({ destructive, confirmLabel: "go" })} />);
    expect(screen.getByRole("button", { name: "go" })).toHaveClass(look);
  });

  it("confirming calls onConfirm and then closes", async () => {
    const calls: string[] = [];
    const req = request({ onConfirm: () => calls.push("confirm") });
    render(<Shell initial={req} onClose={() => calls.push("close")} />);
    await userEvent.click(screen.getByRole("button", { name: "kill" }));
    expect(calls).toEqual(["confirm", "close"]);
    await waitFor(() => expect(screen.queryByRole("dialog")).not.toBeInTheDocument());
  });

  it("confirms a request once, however often the button is pressed", () => {
    const onConfirm = vi.fn();
    const onClose = vi.fn();
    // The shell has not cleared the request yet when the second press lands.
    render(<ConfirmDialog request={request({ onConfirm })} onClose={onClose} />);
    const confirm = screen.getByRole("button", { name: "kill" });
    fireEvent.click(confirm);
    fireEvent.click(confirm);
    expect(onConfirm).toHaveBeenCalledTimes(1);
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("closes even when onConfirm throws", () => {
    const onClose = vi.fn();
    const onConfirm = () => {
      throw new Error("boom");
    };
    // React reports a handler's error to the window; keep it from failing the run.
    const swallow = (event: ErrorEvent) => event.preventDefault();
    window.addEventListener("error", swallow);
    try {
      render(<ConfirmDialog request={request({ onConfirm })} onClose={onClose} />);
      fireEvent.click(screen.getByRole("button", { name: "kill" }));
    } finally {
      window.removeEventListener("error", swallow);
    }
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["cancel", async () => userEvent.click(screen.getByRole("button", { name: "cancel" }))],
    ["Escape", async () => userEvent.keyboard("{Escape}")],
    [
      "a press outside",
      async () => {
        await nextTick();
        fireEvent.pointerDown(screen.getByTestId("page"));
      },
    ],
  ])("%s closes without confirming", async (_, act) => {
    const req = request();
    const onClose = vi.fn();
    render(<Shell initial={req} onClose={onClose} />);
    await act();
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(req.onConfirm).not.toHaveBeenCalled();
    await waitFor(() => expect(screen.queryByRole("dialog")).not.toBeInTheDocument());
  });

  it("stays open on a press on the title bar", async () => {
    const onClose = vi.fn();
    render(<Shell initial={request()} onClose={onClose} />);
    await nextTick();
    // Hidden from the accessibility tree while the modal is open, but still there to press.
    fireEvent.pointerDown(screen.getByText("menu"));
    expect(onClose).not.toHaveBeenCalled();
    expect(screen.getByRole("dialog")).toBeInTheDocument();
  });

  it("marks the root element while open, so the title bar is dimmed", async () => {
    render(<Shell initial={request()} />);
    expect(document.documentElement).toHaveAttribute(DIALOG_OPEN_ATTRIBUTE);
    await userEvent.click(screen.getByRole("button", { name: "cancel" }));
    await waitFor(() => expect(document.documentElement).not.toHaveAttribute(DIALOG_OPEN_ATTRIBUTE));
  });
});
