import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeHost, flushPromises, installFakeHost, removeFakeHost } from "../lib/host.testing";
import type { SidebarLayout } from "../models/sidebarLayout";
import { useSidebarLayout } from "./useSidebarLayout";

const open = (width: number): SidebarLayout => ({ collapsed: false, width });
const shut = (width: number): SidebarLayout => ({ collapsed: true, width });

describe("useSidebarLayout", () => {
  let fake: FakeHost;

  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    fake = installFakeHost();
    fake.on("set_sidebar_width", (args) => args.width);
    fake.on("set_sidebar_collapsed", (args) => args.collapsed);
  });

  afterEach(() => {
    removeFakeHost();
    vi.useRealTimers();
  });

  const saved = () =>
    fake.calls
      .filter((c) => c.cmd === "set_sidebar_width" || c.cmd === "set_sidebar_collapsed")
      .map((c) => [c.cmd, c.args]);

  it("takes the host's remembered layout, clamped", async () => {
    fake.on("sidebar_width", () => 1000);
    fake.on("sidebar_collapsed", () => true);
    const { result } = renderHook(() => useSidebarLayout());
    expect(result.current).toMatchObject({ collapsed: false, width: 288, columnWidth: 288 });
    await act(() => flushPromises());
    expect(result.current).toMatchObject({ collapsed: true, width: 400, columnWidth: 48 });
    expect(saved()).toEqual([]);
  });

  it("keeps the default when the host cannot answer", async () => {
    const { result } = renderHook(() => useSidebarLayout());
    await act(() => flushPromises());
    expect(result.current).toMatchObject({ collapsed: false, width: 288 });
  });

  it("ignores host answers that arrive after the user changed the layout", async () => {
    let answerWidth!: (width: number) => void;
    let answerCollapsed!: (collapsed: boolean) => void;
    fake.on("sidebar_width", () => new Promise((resolve) => (answerWidth = resolve)));
    fake.on("sidebar_collapsed", () => new Promise((resolve) => (answerCollapsed = resolve)));
    const { result } = renderHook(() => useSidebarLayout());
    await act(() => flushPromises());

    act(() => result.current.set(open(320)));
    await act(async () => {
      answerWidth(210);
      answerCollapsed(true);
      await flushPromises();
    });
    expect(result.current).toMatchObject({ collapsed: false, width: 320, columnWidth: 320 });
  });

  it("sends one width save for three quick changes, with the last width", async () => {
    const { result } = renderHook(() => useSidebarLayout());
    await act(() => flushPromises());

    act(() => result.current.set(open(300)));
    act(() => vi.advanceTimersByTime(100));
    act(() => result.current.set(open(310)));
    act(() => vi.advanceTimersByTime(100));
    act(() => result.current.set(open(333.4)));
    expect(result.current.width).toBe(333);
    act(() => vi.advanceTimersByTime(249));
    expect(saved()).toEqual([]);
    act(() => vi.advanceTimersByTime(1));
    expect(saved()).toEqual([["set_sidebar_width", { width: 333 }]]);
  });

  it("sends at once on commit, merges width and collapsed, and sends nothing when nothing is pending", async () => {
    const { result } = renderHook(() => useSidebarLayout());
    await act(() => flushPromises());

    act(() => result.current.set(open(350)));
    act(() => result.current.set(shut(350)));
    act(() => result.current.commit());
    expect(saved()).toEqual([
      ["set_sidebar_width", { width: 350 }],
      ["set_sidebar_collapsed", { collapsed: true }],
    ]);

    act(() => result.current.commit());
    act(() => vi.advanceTimersByTime(1000));
    expect(saved()).toHaveLength(2);
  });

  it("saves only the fields that changed, and setCollapsed only a real change", async () => {
    const { result } = renderHook(() => useSidebarLayout());
    await act(() => flushPromises());

    act(() => result.current.set(open(288)));
    act(() => result.current.setCollapsed(false));
    act(() => vi.advanceTimersByTime(1000));
    expect(saved()).toEqual([]);

    act(() => result.current.setCollapsed(true));
    expect(result.current.columnWidth).toBe(48);
    act(() => vi.advanceTimersByTime(250));
    expect(saved()).toEqual([["set_sidebar_collapsed", { collapsed: true }]]);
  });

  it("sends a pending change when it goes, and a failed save changes nothing on screen", async () => {
    fake.on("set_sidebar_width", () => {
      throw "disk full";
    });
    const { result, unmount } = renderHook(() => useSidebarLayout());
    await act(() => flushPromises());
    act(() => result.current.set(open(260)));
    act(() => result.current.commit());
    await act(() => flushPromises());
    expect(result.current.width).toBe(260);

    act(() => result.current.set(open(270)));
    unmount();
    expect(saved().at(-1)).toEqual(["set_sidebar_width", { width: 270 }]);
  });
});
