import "@testing-library/jest-dom/vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import { Dialog, DialogContent, DialogDescription, DialogTitle, DIALOG_OPEN_ATTRIBUTE } from "./dialog";

afterEach(cleanup);

const nextTick = () => act(() => new Promise((resolve) => setTimeout(resolve, 0)));

function Page({
  first,
  second = false,
  onOpenChange = () => undefined,
  onPointerDownOutside,
}: {
  first: boolean;
  second?: boolean;
  onOpenChange?: (open: boolean) => void;
  onPointerDownOutside?: () => void;
}) {
  return (
    <>
      <div data-titlebar>
        <span>quarvel</span>
      </div>
      <p>outside</p>
      <Dialog open={first} onOpenChange={onOpenChange}>
        <DialogContent onPointerDownOutside={onPointerDownOutside}>
          <DialogTitle>first</DialogTitle>
          <DialogDescription>one</DialogDescription>
        </DialogContent>
      </Dialog>
      <Dialog open={second}>
        <DialogContent showCloseButton={false}>
          <DialogTitle>second</DialogTitle>
          <DialogDescription>two</DialogDescription>
        </DialogContent>
      </Dialog>
    </>
  );
}

describe("DialogContent", () => {
  it("has a close button named Close by default", async () => {
    const onOpenChange = vi.fn();
    render(<Page first onOpenChange={onOpenChange} />);
    await userEvent.click(screen.getByRole("button", { name: "Close" }));
    expect(onOpenChange).toHaveBeenCalledWith(false);
  });

  it("passes presses outside to the caller's handler, on the title bar too, but closes only elsewhere", async () => {
    const onOpenChange = vi.fn();
    const onPointerDownOutside = vi.fn();
    render(<Page first onOpenChange={onOpenChange} onPointerDownOutside={onPointerDownOutside} />);
    await nextTick();
    fireEvent.pointerDown(screen.getByText("quarvel"));
    expect(onPointerDownOutside).toHaveBeenCalledTimes(1);
    expect(onOpenChange).not.toHaveBeenCalled();
    fireEvent.pointerDown(screen.getByText("outside"));
    expect(onPointerDownOutside).toHaveBeenCalledTimes(2);
    expect(onOpenChange).toHaveBeenCalledWith(false);
  });

  it("keeps the root element marked while any dialog overlay is open", async () => {
    const root = document.documentElement;
    const { rerender } = render(<Page first={false} />);
    expect(root).not.toHaveAttribute(DIALOG_OPEN_ATTRIBUTE);
    rerender(<Page first second />);
    expect(root).toHaveAttribute(DIALOG_OPEN_ATTRIBUTE);
    rerender(<Page first={false} second />);
    await nextTick();
    expect(root).toHaveAttribute(DIALOG_OPEN_ATTRIBUTE);
    rerender(<Page first={false} second={false} />);
    await nextTick();
    expect(root).not.toHaveAttribute(DIALOG_OPEN_ATTRIBUTE);
    rerender(<Page first />);
    cleanup();
    expect(root).not.toHaveAttribute(DIALOG_OPEN_ATTRIBUTE);
  });
});
