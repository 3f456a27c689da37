import { describe, expect, it } from "vitest";
import {
  clampSidebarWidth,
  dragSidebarLayout,
  keySidebarLayout,
  sidebarColumnWidth,
  type SidebarLayout,
} from "./sidebarLayout";

const open = (width: number): SidebarLayout => ({ collapsed: false, width });
const shut = (width: number): SidebarLayout => ({ collapsed: true, width });

describe("clampSidebarWidth", () => {
  it.each<[unknown, number]>([
    [288, 288],
    [250.4, 250],
    [250.5, 251],
    [199.4, 200],
    [12, 200],
    [400.2, 400],
    [1000, 400],
    [NaN, 288],
    [Infinity, 288],
    [-Infinity, 288],
    ["300", 288],
    [null, 288],
  ])("%s gives %s", (value, expected) => {
    expect(clampSidebarWidth(value)).toBe(expected);
  });
});

describe("sidebarColumnWidth", () => {
  it.each([
    [open(300), 300],
    [shut(300), 48],
  ])("%j is %s wide", (layout, width) => {
    expect(sidebarColumnWidth(layout)).toBe(width);
  });
});

describe("dragSidebarLayout", () => {
  it.each<[SidebarLayout, number, SidebarLayout]>([
    [open(288), -170, shut(288)], // candidate 118: collapses, remembers 288
    [open(288), -168, open(200)], // candidate 120 stays open, clamped
    [shut(288), 100, open(200)], // from the 48 px rail: 148, clamped to 200
    [shut(288), 50, shut(288)], // 98 is still below the collapse limit
    [open(288), 12.6, open(301)],
    [open(300), 500, open(400)],
    [open(300), 0, open(300)],
  ])("from %j by %s gives %j", (start, travel, expected) => {
    expect(dragSidebarLayout(start, travel)).toEqual(expected);
  });
});

describe("keySidebarLayout", () => {
  it("walks the arrows, Home and End as the divider's keyboard steps", () => {
    let layout = open(204);
    const press = (key: string, shift = false) => {
      const next = keySidebarLayout(layout, key, shift);
      if (next) layout = next;
      return next;
    };
    expect(press("ArrowLeft")).toEqual(open(200));
    expect(press("ArrowLeft")).toEqual(shut(200));
    expect(press("ArrowLeft")).toBeNull(); // already collapsed
    expect(press("ArrowRight")).toEqual(open(200));
    expect(press("End")).toEqual(open(400));
    expect(press("ArrowLeft", true)).toEqual(open(368));
    expect(press("ArrowRight", true)).toEqual(open(400));
    expect(press("Home")).toEqual(shut(400));
    expect(press("ArrowRight")).toEqual(open(400));
  });

  it.each<[SidebarLayout, string, boolean, SidebarLayout | null]>([
    [open(300), "ArrowRight", false, open(308)],
    [open(300), "ArrowLeft", true, open(268)],
    [open(210), "ArrowLeft", true, open(200)],
    [shut(250), "End", false, open(400)],
    [open(300), "Enter", false, null],
    [open(300), "ArrowUp", false, null],
  ])("%j with %s (shift %s) gives %j", (layout, key, shift, expected) => {
    expect(keySidebarLayout(layout, key, shift)).toEqual(expected);
  });
});
