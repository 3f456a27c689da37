import "@testing-library/jest-dom/vitest";
import { act, cleanup, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { toast } from "sonner";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { DOCS_URL } from "../../lib/host";
import { FakeHost, flushPromises, installFakeHost, removeFakeHost } from "../../lib/host.testing";
import { useHostFacts } from "../../hooks/useHostFacts";
import { AppMenu, type AppMenuProps } from "./AppMenu";
import { ThemeRoot } from "../../app/ThemeRoot";
import { menuOpeners } from "../../app/menuOpeners";
import { stubResizeObserver } from "../../test/dom";

vi.mock("sonner", () => ({ toast: { success: vi.fn(), error: vi.fn(), warning: vi.fn() } }));

beforeAll(() => {
  stubResizeObserver();
});

let fake: FakeHost;

beforeEach(() => {
  fake = installFakeHost();
  fake.on("appearance_theme", () => "light");
  fake.on("set_appearance_theme", (args) => args.theme);
  fake.on("kelpo_viewer_installed", () => false);
  fake.on("resolved_appearance", () => "light");
});

afterEach(() => {
  cleanup();
  removeFakeHost();
  vi.clearAllMocks();
});

type MenuActions = Omit<AppMenuProps, "theme" | "onThemeChange" | "viewerInstalled" | keyof typeof menuOpeners>;

/** The menu as the page shell wires it: what it shows comes from the host. */
function ShellMenu(menu: MenuActions) {
  const host = useHostFacts();
  return (
    <AppMenu {...menu} {...menuOpeners} theme={host.theme} onThemeChange={host.chooseTheme} viewerInstalled={host.viewerInstalled} />
  );
}

function props(overrides: Partial<MenuActions> = {}): MenuActions {
  return {
    paired: false,
    onJoinSite: vi.fn(),
    onLeaveSite: vi.fn(),
    onReportIssue: vi.fn(),
    onRestartService: vi.fn(),
    startOnLogin: true,
    onStartOnLoginChange: vi.fn(),
    ...overrides,
  };
}

async function open(menu: MenuActions = props(), appearance: "dark" | "light" = "light") {
  const user = userEvent.setup();
  render(
    <ThemeRoot initial={appearance}>
      <ShellMenu {...menu} />
    </ThemeRoot>,
  );
  await act(() => flushPromises());
  await user.click(screen.getByRole("button", { name: "menu" }));
  const content = await screen.findByRole("menu");
  return { user, content };
}

const itemIds = (content: HTMLElement) =>
  Array.from(content.querySelectorAll("[data-testid]"), (el) => el.getAttribute("data-testid"));

describe("AppMenu", () => {
  it("starts with docs when the viewer is not installed", async () => {
    const { content } = await open();
    expect(itemIds(content)).toEqual([
      "menu-docs",
      "menu-report-issue",
      "menu-config",
      "menu-logs",
      "menu-appearance",
      "menu-start-on-login",
      "menu-restart-service",
      "menu-reload",
      "menu-join-site",
    ]);
  });

  it("starts with kelpo when the viewer is installed, and offers leaving once paired", async () => {
    fake.on("kelpo_viewer_installed", () => true);
    fake.on("open_kelpo_viewer", () => null);
    const { user, content } = await open(props({ paired: true, startOnLogin: null }));
    expect(itemIds(content)[0]).toBe("menu-kelpo");
    expect(itemIds(content)).not.toContain("menu-start-on-login");
    expect(screen.getByTestId("menu-leave-site")).toHaveTextContent("leave site");
    await user.click(screen.getByTestId("menu-kelpo"));
    expect(fake.callsOf("open_kelpo_viewer")).toHaveLength(1);
  });

  it("hands the dialogs and the service restart to the page shell", async () => {
    const menu = props();
    const { user } = await open(menu);
    await user.click(screen.getByTestId("menu-report-issue"));
    await user.click(screen.getByTestId("app-menu-trigger"));
    await user.click(await screen.findByTestId("menu-join-site"));
    await user.click(screen.getByTestId("app-menu-trigger"));
    await user.click(await screen.findByTestId("menu-restart-service"));
    expect(menu.onReportIssue).toHaveBeenCalledTimes(1);
    expect(menu.onJoinSite).toHaveBeenCalledTimes(1);
    expect(menu.onRestartService).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["menu-docs", "open_external_url", { url: DOCS_URL }, "could not open the documentation"],
    ["menu-config", "open_quarvel_path", { path: "config/config.json" }, "could not open config.json"],
    ["menu-logs", "open_quarvel_path", { path: "logs" }, "could not open the logs folder"],
  ])("%s sends %s and reports its failure", async (testId, cmd, args, failure) => {
    fake.on(cmd, () => {
      throw "no handler for this file";
    });
    const { user } = await open();
    await user.click(screen.getByTestId(testId));
    await act(() => flushPromises());
    expect(fake.callsOf(cmd).map((c) => c.args)).toEqual([args]);
    expect(toast.error).toHaveBeenCalledWith(failure, { description: "no handler for this file" });
  });

  it("shows the host's appearance choice, and a new choice is sent and shown without changing the look", async () => {
    const { user } = await open();
    await user.click(screen.getByTestId("menu-appearance"));
    expect(await screen.findByTestId("menu-appearance-light")).toHaveAttribute("aria-checked", "true");

    const system = screen.getByTestId("menu-appearance-system");
    // Chosen by keyboard: the submenu's pointer tracking needs real layout.
    system.focus();
    await user.keyboard("{Enter}");
    await act(() => flushPromises());
    expect(fake.callsOf("set_appearance_theme").map((c) => c.args)).toEqual([{ theme: "system" }]);
    // The choice closes the menu, so the next click reaches the page.
    expect(screen.queryByRole("menu")).toBeNull();
    expect(document.documentElement).toHaveClass("light");
    await user.click(screen.getByRole("button", { name: "menu" }));
    await user.click(await screen.findByTestId("menu-appearance"));
    expect(await screen.findByTestId("menu-appearance-system")).toHaveAttribute("aria-checked", "true");

    // The host resolves "system" and says so; only then does the page change.
    await act(async () => fake.emit("appearance-resolved", "dark"));
    expect(document.documentElement).toHaveClass("dark");
    expect(document.documentElement).not.toHaveClass("light");
  });

  it("while system is chosen, follows each light/dark switch of the desktop and keeps the choice", async () => {
    fake.on("appearance_theme", () => "system");
    const { user } = await open();
    for (const appearance of ["dark", "light", "dark"] as const) {
      await act(async () => fake.emit("appearance-resolved", appearance));
      expect(document.documentElement).toHaveClass(appearance);
      expect(document.documentElement).not.toHaveClass(appearance === "dark" ? "light" : "dark");
      expect(document.documentElement.style.colorScheme).toBe(appearance);
    }
    await user.click(screen.getByTestId("menu-appearance"));
    expect(await screen.findByTestId("menu-appearance-system")).toHaveAttribute("aria-checked", "true");
    expect(fake.callsOf("set_appearance_theme")).toEqual([]);
  });

  it("asks for what it shows each time it opens", async () => {
    const onOpen = vi.fn();
    const { user } = await open(props({ onOpen }));
    expect(onOpen).toHaveBeenCalledTimes(1);
    await user.keyboard("{Escape}");
    await user.click(screen.getByRole("button", { name: "menu" }));
    expect(onOpen).toHaveBeenCalledTimes(2);
  });

  it("keeps showing system when the host cannot tell the choice", async () => {
    fake.on("appearance_theme", () => {
      throw "no layout memory";
    });
    const { user } = await open();
    await user.click(screen.getByTestId("menu-appearance"));
    expect(await screen.findByTestId("menu-appearance-system")).toHaveAttribute("aria-checked", "true");
  });
});
