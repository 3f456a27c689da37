import "@testing-library/jest-dom/vitest";
import { cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { TitleBar } from "./TitleBar";

afterEach(cleanup);

const menu = {
  paired: false,
  onJoinSite: vi.fn(),
  onLeaveSite: vi.fn(),
  onReportIssue: vi.fn(),
  onRestartService: vi.fn(),
  startOnLogin: null,
  onStartOnLoginChange: vi.fn(),
  theme: "system" as const,
  onThemeChange: vi.fn(),
  viewerInstalled: false,
  onOpenViewer: vi.fn(),
  onOpenDocs: vi.fn(),
  onOpenConfig: vi.fn(),
  onOpenLogs: vi.fn(),
};

const windowControls = { maximized: false, onMinimise: vi.fn(), onToggleMaximise: vi.fn(), onClose: vi.fn() };

describe("TitleBar", () => {
  it("marks itself and its spacer as drag regions, but not the menu or the window buttons", () => {
    render(<TitleBar menu={menu} windowControls={windowControls} logo={<svg data-testid="logo" />} mac={false} />);
    const bar = document.querySelector("[data-titlebar]")!;
    expect(bar).toHaveAttribute("data-drag-region");
    expect(bar.querySelectorAll("[data-drag-region]")).toHaveLength(1);
    expect(screen.getByText("quarvel")).toHaveClass("pointer-events-none");
    expect(screen.getByTestId("logo").parentElement).toHaveClass("pointer-events-none");
    expect(screen.getByTestId("app-menu-trigger")).not.toHaveAttribute("data-drag-region");
    expect(screen.getByRole("button", { name: "close" })).toBeInTheDocument();
  });

  it("leaves the window buttons to the system on macOS", () => {
    render(<TitleBar menu={menu} windowControls={windowControls} mac />);
    expect(screen.queryByRole("button", { name: "close" })).not.toBeInTheDocument();
    expect(screen.getByTestId("app-menu-trigger")).toBeInTheDocument();
  });
});
