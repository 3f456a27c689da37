import { LosslessNumber } from "lossless-json";
import { describe, expect, it } from "vitest";
import type { DayKey, ScheduleBlock } from "./processModel";
import {
  BLOCK_COLORS,
  DEFAULT_SCHEDULE,
  addBlock,
  addRange,
  blockSlot,
  formatTime,
  isTwentyFourHourCycle,
  minutesOf,
  nextFreeSlot,
  normalizeSchedules,
  parseTime,
  removeBlock,
  removeRange,
  scheduleDescription,
  schedulesToSave,
  setBlockDays,
  setBlockName,
  setRangeTime,
  slotOf,
  stepTime,
  timezoneLabel,
  toggleDay,
  uses24HourClock,
  weekBars,
  withDay,
  withoutDay,
} from "./scheduleModel";

const block = (extra: Partial<ScheduleBlock> = {}): ScheduleBlock => ({
  days: ["mon"],
  ranges: [{ start: "09:00", stop: "17:00" }],
  ...extra,
});

function deepFreeze<T>(value: T): T {
  if (typeof value === "object" && value !== null) {
    Object.values(value).forEach(deepFreeze);
    Object.freeze(value);
  }
  return value;
}

describe("colour slots", () => {
  it.each([
    ["colorIndex 9 wraps to slot 1", { colorIndex: 9 }, 0, 1],
    ["colorIndex read as written from the file", { colorIndex: new LosslessNumber("9") }, 4, 1],
    ["no colorIndex uses the position", {}, 3, 3],
    ["a position past the last slot wraps", {}, 10, 2],
    ["negative colorIndex falls back to the position", { colorIndex: -1 }, 2, 2],
    ["fractional colorIndex falls back to the position", { colorIndex: 1.5 }, 5, 5],
    ["colorIndex as text falls back to the position", { colorIndex: "3" as never }, 4, 4],
  ])("%s", (_name, extra, position, slot) => {
    expect(slotOf(block(extra), position)).toBe(slot);
  });

  it("keeps the raw number before the modulo", () => {
    expect(blockSlot(block({ colorIndex: 9 }), 0)).toBe(9);
  });

  it.each([
    ["slots 0, 1 and 3 used", [block({ colorIndex: 0 }), block({ colorIndex: 1 }), block({ colorIndex: 3 })], 2],
    ["all eight used", Array.from({ length: 8 }, (_, i) => block({ colorIndex: i })), 0],
    ["positions stand in for missing indexes", [block(), block(), block({ colorIndex: 0 })], 2],
    ["colorIndex 9 takes slot 1", [block({ colorIndex: 0 }), block({ colorIndex: 9 })], 2],
    ["empty list", [], 0],
  ])("the next free slot with %s", (_name, blocks, slot) => {
    expect(nextFreeSlot(blocks)).toBe(slot);
  });

  it("spells out every class of every slot", () => {
    expect(BLOCK_COLORS).toHaveLength(8);
    BLOCK_COLORS.forEach((color, i) => {
      const n = i + 1;
      expect(color).toEqual({
        pill: `bg-block-${n}`,
        pillText: `text-block-${n}-foreground`,
        bar: `bg-block-${n}-bar`,
        label: `text-block-${n}-ink`,
      });
    });
  });
});

describe("weekBars", () => {
  it("draws both parts of an overnight range in the column of the block's day", () => {
    const bars = weekBars([block({ days: ["fri"], ranges: [{ start: "22:00", stop: "02:00" }] })]);
    expect(bars.fri).toEqual([
      { start: 1320, end: 1440, slot: 0 },
      { start: 0, end: 120, slot: 0 },
    ]);
    expect(bars.sat).toEqual([]);
  });

  it("draws nothing for a range that stops where it starts", () => {
    const bars = weekBars([block({ days: ["mon"], ranges: [{ start: "09:00", stop: "09:00" }] })]);
    expect(Object.values(bars).flat()).toEqual([]);
  });

  it("follows blocks, days and ranges in order with each block's slot", () => {
    const bars = weekBars([
      block({ days: ["tue"], ranges: [{ start: "08:00", stop: "09:00" }] }),
      block({
        colorIndex: 13,
        days: ["tue", "holiday" as DayKey],
        ranges: [
          { start: "10:00", stop: "11:00" },
          { start: "bad", stop: "11:00" },
        ],
      }),
    ]);
    expect(bars.tue).toEqual([
      { start: 480, end: 540, slot: 0 },
      { start: 600, end: 660, slot: 5 },
    ]);
    expect(Object.keys(bars)).toEqual(["mon", "tue", "wed", "thu", "fri", "sat", "sun"]);
  });
});

describe("time texts", () => {
  it.each([
    ["23:50", 15, "00:05"],
    ["00:10", -60, "23:10"],
    ["12:00", 60, "13:00"],
    ["00:00", -15, "23:45"],
    ["23:59", 1440, "23:59"],
  ])("stepping %s by %i gives %s", (from, step, to) => {
    expect(stepTime(from, step)).toBe(to);
  });

  it.each([
    ["00:05", "00:05", "12:05 am"],
    ["12:30", "12:30", "12:30 pm"],
    ["17:00", "17:00", "5:00 pm"],
    ["09:07", "09:07", "9:07 am"],
    ["23:59", "23:59", "11:59 pm"],
  ])("formats %s as %s and %s", (value, h24, h12) => {
    expect(formatTime(value, true)).toBe(h24);
    expect(formatTime(value, false)).toBe(h12);
  });

  it("minutesOf reads HH:MM and nothing else", () => {
    expect(minutesOf("17:30")).toBe(1050);
    expect(minutesOf("7:30")).toBeNaN();
  });

  describe("parseTime", () => {
    it.each<[string, boolean, number | undefined, string | undefined]>([
      ["9:00", true, undefined, "09:00"],
      ["9:00", false, 8, "09:00"],
      ["9:00", false, 12, "21:00"],
      ["5:00", false, 18, "17:00"],
      ["5:00", false, 6, "05:00"],
      ["12:15", false, 6, "00:15"],
      ["12:15", false, 18, "12:15"],
      ["9:00", false, undefined, "09:00"],
      ["17:00", false, 6, "17:00"],
      ["  5   PM ", true, undefined, "17:00"],
      ["5pm", true, undefined, "17:00"],
      ["12am", true, undefined, "00:00"],
      ["12pm", false, 3, "12:00"],
      ["12:30 am", true, undefined, "00:30"],
      ["11:45pm", true, undefined, "23:45"],
      ["930", true, undefined, "09:30"],
      ["1730", false, 6, "17:30"],
      ["0000", true, undefined, "00:00"],
      ["14:30 pm", true, undefined, undefined],
      ["23:00 am", false, 6, undefined],
      ["0:30 am", true, undefined, undefined],
      ["0pm", true, undefined, undefined],
      ["13pm", true, undefined, undefined],
      ["7", true, undefined, undefined],
      ["7", false, 6, undefined],
      ["2400", true, undefined, undefined],
      ["9:75", true, undefined, undefined],
      ["1260", true, undefined, undefined],
      ["24:00", true, undefined, undefined],
      ["noon", true, undefined, undefined],
      ["9:5", true, undefined, undefined],
      ["", true, undefined, undefined],
    ])("%j (24-hour %s, current hour %s) gives %s", (text, h24, hour, result) => {
      expect(parseTime(text, h24, hour)).toBe(result);
    });
  });
});

describe("24-hour clock detection", () => {
  it.each([
    ["h23", true],
    ["h24", true],
    ["h12", false],
    ["h11", false],
    [undefined, false],
  ])("hour cycle %s", (cycle, expected) => {
    expect(isTwentyFourHourCycle(cycle)).toBe(expected);
  });

  it.each([
    ["de-DE", true],
    ["en-GB", true],
    ["en-US", false],
    ["en-US-u-hc-h23", true],
    ["not a locale!", false],
  ])("locale %s", (locale, expected) => {
    expect(uses24HourClock(locale)).toBe(expected);
  });
});

describe("texts", () => {
  it.each([
    ["America/New_York", "New York"],
    ["Europe/Berlin", "Berlin"],
    ["America/Argentina/Buenos_Aires", "Buenos Aires"],
    ["UTC", "UTC"],
    ["Etc/", "Etc/"],
  ])("timezoneLabel(%s) is %s", (zone, label) => {
    expect(timezoneLabel(zone)).toBe(label);
  });

  it("describes the site's clock or the machine's own", () => {
    expect(scheduleDescription("America/New_York")).toBe(
      "the service runs this process during these windows and stops it outside them. times run on the site's clock (New York).",
    );
    expect(scheduleDescription("")).toBe(
      "the service runs this process during these windows and stops it outside them. times run on this machine's own clock.",
    );
  });
});

describe("normalizeSchedules", () => {
  const defaultBlock = { days: ["mon", "tue", "wed", "thu", "fri"], ranges: [{ start: "09:00", stop: "17:00" }] };

  it.each([
    ["null", null],
    ["missing", undefined],
    ["an empty list", []],
    ["an object", { days: ["mon"], ranges: [] }],
    ["a text", "mon"],
    ["blocks without list days or ranges", [{ days: "mon", ranges: [] }, { days: ["mon"] }, null, 3]],
  ])("offers the default block for %s", (_name, value) => {
    const blocks = normalizeSchedules(value);
    expect(blocks).toEqual([defaultBlock]);
    expect(Object.keys(blocks[0])).toEqual(["days", "ranges"]);
    expect(schedulesToSave(blocks)).toEqual([defaultBlock]);
  });

  it("hands out a fresh default each time", () => {
    const first = normalizeSchedules(null);
    first[0].days.push("sat");
    expect(normalizeSchedules(null)[0].days).toHaveLength(5);
    expect(DEFAULT_SCHEDULE[0].days).toHaveLength(5);
  });

  it("keeps valid blocks as they are and leaves the others out", () => {
    const valid = { name: "x", extra: 1, days: ["sat", "holiday"], ranges: [{ start: "22:00", stop: "02:00", note: "n" }] };
    const empty = { days: [], ranges: [] };
    const blocks = normalizeSchedules([{ days: null, ranges: [] }, valid, empty]);
    expect(blocks).toHaveLength(2);
    expect(blocks[0]).toBe(valid);
    expect(blocks[1]).toBe(empty);
  });

  it("rewrites readable times and drops ranges without them, keeping the block's keys", () => {
    const stored = {
      name: "odd",
      days: ["mon"],
      ranges: [
        { start: "9:00", stop: "1730", id: 7 },
        { start: "09:00" },
        { start: "noon", stop: "13:00" },
        "09:00-10:00",
        { start: "10:00", stop: "11:00" },
      ],
      colorIndex: 2,
    };
    const [result] = normalizeSchedules([stored]);
    expect(Object.keys(result)).toEqual(["name", "days", "ranges", "colorIndex"]);
    expect(result.ranges).toEqual([
      { start: "09:00", stop: "17:30", id: 7 },
      { start: "10:00", stop: "11:00" },
    ]);
    expect(stored.ranges).toHaveLength(5);
  });
});

describe("day lists", () => {
  it("appends re-selected days at the end", () => {
    let days: string[] = ["mon", "tue", "wed", "thu", "fri"];
    days = toggleDay(days, "mon");
    days = toggleDay(days, "mon");
    expect(days).toEqual(["tue", "wed", "thu", "fri", "mon"]);
    days = toggleDay(days, "sat");
    expect(days).toEqual(["tue", "wed", "thu", "fri", "mon", "sat"]);
  });

  it("leaves entries that are not day keys untouched", () => {
    expect(withoutDay(["holiday", "mon"], "mon")).toEqual(["holiday"]);
    expect(withDay(["holiday"], "sun")).toEqual(["holiday", "sun"]);
    expect(withDay(["sun"], "sun")).toEqual(["sun"]);
  });
});

describe("block list edits", () => {
  const stored = () =>
    deepFreeze<ScheduleBlock[]>([
      { tag: "a", days: ["mon"], ranges: [{ start: "09:00", stop: "17:00", id: "r1" }], name: "morning", colorIndex: 4 },
      { days: ["tue"], ranges: [{ start: "08:00", stop: "09:00" }] },
    ]);

  it("appends a block in the next free slot with its keys in order", () => {
    const next = addBlock(stored());
    expect(next).toHaveLength(3);
    expect(next[2]).toEqual({ colorIndex: 0, days: ["mon", "tue", "wed", "thu", "fri"], ranges: [{ start: "09:00", stop: "17:00" }] });
    expect(Object.keys(next[2])).toEqual(["colorIndex", "days", "ranges"]);
  });

  it("sets and removes the name in place", () => {
    const named = setBlockName(stored(), 1, "late");
    expect(Object.keys(named[1])).toEqual(["days", "ranges", "name"]);
    const renamed = setBlockName(stored(), 0, "early");
    expect(Object.keys(renamed[0])).toEqual(["tag", "days", "ranges", "name", "colorIndex"]);
    const cleared = setBlockName(stored(), 0, "");
    expect(Object.keys(cleared[0])).toEqual(["tag", "days", "ranges", "colorIndex"]);
  });

  it("replaces one time of one range and keeps everything else", () => {
    const before = stored();
    const next = setRangeTime(before, 0, 0, "stop", "18:30");
    expect(next[0].ranges[0]).toEqual({ start: "09:00", stop: "18:30", id: "r1" });
    expect(Object.keys(next[0])).toEqual(Object.keys(before[0]));
    expect(next[1]).toBe(before[1]);
  });

  it("never removes the last range or the last block", () => {
    const one = stored().slice(0, 1);
    expect(removeRange(one, 0, 0)[0].ranges).toHaveLength(1);
    expect(removeBlock(one, 0)).toHaveLength(1);
    const two = addRange(one, 0);
    expect(two[0].ranges).toEqual([
      { start: "09:00", stop: "17:00", id: "r1" },
      { start: "09:00", stop: "17:00" },
    ]);
    expect(removeRange(two, 0, 0)[0].ranges).toEqual([{ start: "09:00", stop: "17:00" }]);
    expect(removeBlock(stored(), 0)).toEqual([stored()[1]]);
  });

  it("sets the days of one block", () => {
    expect(setBlockDays(stored(), 1, [])[1]).toEqual({ days: [], ranges: [{ start: "08:00", stop: "09:00" }] });
  });

  it("saves only blocks that have days and ranges", () => {
    const keep = block();
    expect(schedulesToSave([keep, block({ days: [] }), block({ ranges: [] })])).toEqual([keep]);
    expect(schedulesToSave([block({ days: [] })])).toEqual([]);
  });
});
