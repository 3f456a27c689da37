import "@testing-library/jest-dom/vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { PermissionBanners, type PermissionBannersProps } from "./PermissionBanners";

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

function props(overrides: Partial<PermissionBannersProps> = {}): PermissionBannersProps {
  return {
    screenRecording: null,
    accessibility: null,
    clipboardSharing: null,
    onOpenScreenRecordingSettings: vi.fn(),
    onRequestAccessibility: vi.fn(),
    onRecheckAccessibility: vi.fn(),
    onRequestClipboardSharing: vi.fn(),
    onRecheckClipboardSharing: vi.fn(),
    ...overrides,
  };
}

describe("PermissionBanners", () => {
  it("shows nothing unless a permission is exactly off", () => {
    const { container } = render(<PermissionBanners {...props({ screenRecording: true, accessibility: null })} />);
    expect(container).toBeEmptyDOMElement();
  });

  it("shows a notice per permission that is off, in order, each opening its settings", () => {
    const p = props({ screenRecording: false, accessibility: false, clipboardSharing: false });
    render(<PermissionBanners {...p} />);
    const alerts = screen.getAllByRole("alert");
    expect(alerts.map((a) => a.getAttribute("data-testid"))).toEqual([
      "screen-recording-banner",
      "accessibility-banner",
      "clipboard-banner",
    ]);
    expect(alerts[1]).toHaveTextContent(
      "accessibility is off for quarvel on this mac: kelpo can show this screen but cannot control it. switch it on in system settings.",
    );
    const buttons = screen.getAllByRole("button", { name: "open system settings" });
    buttons.forEach((button) => fireEvent.click(button));
    expect(p.onOpenScreenRecordingSettings).toHaveBeenCalledTimes(1);
    expect(p.onRequestAccessibility).toHaveBeenCalledTimes(1);
    expect(p.onRequestClipboardSharing).toHaveBeenCalledTimes(1);
  });

  it("asks again every five seconds only for what is off", () => {
    const p = props({ screenRecording: false, accessibility: false, clipboardSharing: true });
    const { rerender } = render(<PermissionBanners {...p} />);
    act(() => vi.advanceTimersByTime(4999));
    expect(p.onRecheckAccessibility).not.toHaveBeenCalled();
    act(() => vi.advanceTimersByTime(1));
    expect(p.onRecheckAccessibility).toHaveBeenCalledTimes(1);
    act(() => vi.advanceTimersByTime(10000));
    expect(p.onRecheckAccessibility).toHaveBeenCalledTimes(3);
    expect(p.onRecheckClipboardSharing).not.toHaveBeenCalled();

    rerender(<PermissionBanners {...p} accessibility={true} />);
    act(() => vi.advanceTimersByTime(20000));
    expect(p.onRecheckAccessibility).toHaveBeenCalledTimes(3);
  });
});
