// Weekly schedules of a supervised process: tables, time texts and the pure edits of the
// block list that the schedule editor makes. Every edit returns new lists and blocks that
// keep every other key of the ones they replace, in place; inputs are never changed.

import { isRecord } from "./record";
import { numberOf, type DayKey, type ScheduleBlock, type TimeRange } from "./processModel";

// ---- tables ----

export const WEEKDAYS: readonly DayKey[] = ["mon", "tue", "wed", "thu", "fri", "sat", "sun"];
export const DAY_TITLES: readonly string[] = [
  "monday",
  "tuesday",
  "wednesday",
  "thursday",
  "friday",
  "saturday",
  "sunday",
];
export const DAY_LETTERS: readonly string[] = ["M", "T", "W", "T", "F", "S", "S"];

export function isDayKey(value: unknown): value is DayKey {
  return typeof value === "string" && (WEEKDAYS as readonly string[]).includes(value);
}

/** Style classes of one colour slot. */
export interface BlockColor {
  /** Selected day buttons and the colour dot. */
  pill: string;
  /** Text of the selected day buttons. */
  pillText: string;
  /** Bars in the week summary. */
  bar: string;
  /** A week-summary column's day letter. */
  label: string;
}

// Written out in full so that the style sheet build finds every class.
export const BLOCK_COLORS: readonly BlockColor[] = [
  { pill: "bg-block-1", pillText: "text-block-1-foreground", bar: "bg-block-1-bar", label: "text-block-1-ink" },
  { pill: "bg-block-2", pillText: "text-block-2-foreground", bar: "bg-block-2-bar", label: "text-block-2-ink" },
  { pill: "bg-block-3", pillText: "text-block-3-foreground", bar: "bg-block-3-bar", label: "text-block-3-ink" },
  { pill: "bg-block-4", pillText: "text-block-4-foreground", bar: "bg-block-4-bar", label: "text-block-4-ink" },
  { pill: "bg-block-5", pillText: "text-block-5-foreground", bar: "bg-block-5-bar", label: "text-block-5-ink" },
  { pill: "bg-block-6", pillText: "text-block-6-foreground", bar: "bg-block-6-bar", label: "text-block-6-ink" },
  { pill: "bg-block-7", pillText: "text-block-7-foreground", bar: "bg-block-7-bar", label: "text-block-7-ink" },
  { pill: "bg-block-8", pillText: "text-block-8-foreground", bar: "bg-block-8-bar", label: "text-block-8-ink" },
];

export const SLOT_COUNT = BLOCK_COLORS.length;

/**
 * The block's colour number: its `colorIndex` when that is a non-negative integer, else its
 * position in the list. The slot drawn is this number modulo 8 (`slotOf`).
 */
export function blockSlot(block: ScheduleBlock, position: number): number {
  const index = numberOf(block?.colorIndex);
  return index !== undefined && Number.isSafeInteger(index) && index >= 0 ? index : position;
}

export function slotOf(block: ScheduleBlock, position: number): number {
  return blockSlot(block, position) % SLOT_COUNT;
}

export function blockColor(block: ScheduleBlock, position: number): BlockColor {
  return BLOCK_COLORS[slotOf(block, position)];
}

/** The lowest slot that no block uses, or 0 when all are taken. */
export function nextFreeSlot(blocks: readonly ScheduleBlock[]): number {
  const used = new Set(blocks.map((block, position) => slotOf(block, position)));
  for (let slot = 0; slot < SLOT_COUNT; slot++) if (!used.has(slot)) return slot;
  return 0;
}

export const WORKDAYS: readonly DayKey[] = ["mon", "tue", "wed", "thu", "fri"];
export const DEFAULT_RANGE: Readonly<TimeRange> = Object.freeze({ start: "09:00", stop: "17:00" });

/** Offered when a process holds no valid block; neither `colorIndex` nor `name`. */
export const DEFAULT_SCHEDULE: readonly ScheduleBlock[] = Object.freeze([
  Object.freeze({ days: [...WORKDAYS], ranges: [{ ...DEFAULT_RANGE }] }) as ScheduleBlock,
]);

function freshDefaultSchedule(): ScheduleBlock[] {
  return DEFAULT_SCHEDULE.map((block) => ({
    ...block,
    days: [...block.days],
    ranges: block.ranges.map((range) => ({ ...range })),
  }));
}

// ---- clock ----

/** Whether an hour cycle ("h11", "h12", "h23", "h24") counts as a 24-hour clock. */
export function isTwentyFourHourCycle(hourCycle: string | undefined): boolean {
  return hourCycle === "h23" || hourCycle === "h24";
}

/** Whether the locale (the default one when none is given) shows a numeric hour on a 24-hour clock. */
export function uses24HourClock(locale?: string | readonly string[]): boolean {
  try {
    const options = new Intl.DateTimeFormat(locale as string | string[] | undefined, { hour: "numeric" }).resolvedOptions();
    return isTwentyFourHourCycle(options.hourCycle);
  } catch {
    return false;
  }
}

/** How this page shows and reads times, decided once when it loads. */
export const USES_24_HOUR_CLOCK: boolean = uses24HourClock();

// ---- time texts ----

const HH_MM = /^([01]\d|2[0-3]):([0-5]\d)$/;

export function isTimeText(value: unknown): value is string {
  return typeof value === "string" && HH_MM.test(value);
}

function splitTime(value: string): { hour: number; minute: number } | undefined {
  const match = HH_MM.exec(value);
  return match ? { hour: Number(match[1]), minute: Number(match[2]) } : undefined;
}

const pad = (n: number) => String(n).padStart(2, "0");

function timeText(hour: number, minute: number): string {
  return `${pad(hour)}:${pad(minute)}`;
}

/** Hours × 60 + minutes of an HH:MM text; NaN for anything else. */
export function minutesOf(value: string): number {
  const time = splitTime(value);
  return time ? time.hour * 60 + time.minute : Number.NaN;
}

/** The hour of an HH:MM text, or undefined. */
export function hourOf(value: string): number | undefined {
  return splitTime(value)?.hour;
}

/** The time as shown: "17:00" or "5:00 pm". A text that is not HH:MM is shown as it is. */
export function formatTime(value: string, twentyFourHour: boolean): string {
  const time = splitTime(value);
  if (!time) return value;
  const { hour, minute } = time;
  if (twentyFourHour) return timeText(hour, minute);
  return `${hour % 12 === 0 ? 12 : hour % 12}:${pad(minute)} ${hour < 12 ? "am" : "pm"}`;
}

const HOURS_MINUTES = /^(\d{1,2}):(\d{2})\s*(am|pm)?$/;
const HOURS_SUFFIX = /^(\d{1,2})\s*(am|pm)$/;
const DIGITS = /^(\d{3,4})$/;

/**
 * Reads a typed time. In 12-hour mode a bare hour from 1 to 12 takes the half of the day of
 * `currentHour` (the field's present hour). Gives an HH:MM text, or undefined when the text
 * is not a time.
 */
export function parseTime(text: string, twentyFourHour: boolean, currentHour?: number): string | undefined {
  const input = text.trim().toLowerCase().replace(/\s+/g, " ");

  let match = HOURS_MINUTES.exec(input);
  if (match) {
    let hour = Number(match[1]);
    const minute = Number(match[2]);
    const suffix = match[3];
    if (minute > 59) return undefined;
    if (suffix) {
      // A suffix only goes with a 12-hour clock hour: "14:30 pm" and "0:15 am" are not times.
      if (hour < 1 || hour > 12) return undefined;
      if (suffix === "pm" && hour !== 12) hour += 12;
      if (suffix === "am" && hour === 12) hour = 0;
    } else if (!twentyFourHour && hour >= 1 && hour <= 12 && currentHour !== undefined) {
      if (currentHour >= 12 && hour !== 12) hour += 12;
      if (currentHour < 12 && hour === 12) hour = 0;
    }
    return hour > 23 ? undefined : timeText(hour, minute);
  }

  match = HOURS_SUFFIX.exec(input);
  if (match) {
    let hour = Number(match[1]);
    if (hour < 1 || hour > 12) return undefined;
    if (match[2] === "pm" && hour !== 12) hour += 12;
    if (match[2] === "am" && hour === 12) hour = 0;
    return timeText(hour, 0);
  }

  match = DIGITS.exec(input);
  if (match) {
    const n = Number(match[1]);
    const hour = Math.floor(n / 100);
    const minute = n % 100;
    return hour > 23 || minute > 59 ? undefined : timeText(hour, minute);
  }

  return undefined;
}

const MINUTES_PER_DAY = 1440;

/** The time `step` minutes later (earlier when negative), wrapping around midnight. A text that is not HH:MM counts as 00:00. */
export function stepTime(value: string, step: number): string {
  const from = minutesOf(value);
  const minutes = ((((Number.isNaN(from) ? 0 : from) + step) % MINUTES_PER_DAY) + MINUTES_PER_DAY) % MINUTES_PER_DAY;
  return timeText(Math.floor(minutes / 60), minutes % 60);
}

/** Whether the range ends on the following day (its start is later than its stop). */
export function isOvernight(range: TimeRange): boolean {
  return range.start > range.stop;
}

// ---- texts ----

/** "America/New_York" reads "New York". */
export function timezoneLabel(zone: string): string {
  const spaced = zone.replace(/_/g, " ");
  const last = spaced.slice(spaced.lastIndexOf("/") + 1);
  return last === "" ? zone : last;
}

export function scheduleDescription(zone: string): string {
  const lead = "the service runs this process during these windows and stops it outside them.";
  return zone === ""
    ? `${lead} times run on this machine's own clock.`
    : `${lead} times run on the site's clock (${timezoneLabel(zone)}).`;
}

// ---- reading the stored list ----

/**
 * A stored range as the editor keeps it: unchanged when both times are HH:MM; with its times
 * rewritten as HH:MM when they read as 24-hour times ("9:00", "0930"); otherwise undefined.
 */
function readRange(value: unknown): TimeRange | undefined {
  if (!isRecord(value)) return undefined;
  const { start, stop } = value;
  if (isTimeText(start) && isTimeText(stop)) return value as TimeRange;
  const startText = typeof start === "string" ? parseTime(start, true) : undefined;
  const stopText = typeof stop === "string" ? parseTime(stop, true) : undefined;
  if (startText === undefined || stopText === undefined) return undefined;
  return { ...value, start: startText, stop: stopText };
}

/**
 * The blocks of a stored `schedules` value that the editor can work on: those whose `days`
 * and `ranges` are both lists, with the ranges that hold no readable times left out. When no
 * block is left (also for a missing, null or non-list value), a fresh `DEFAULT_SCHEDULE`.
 */
export function normalizeSchedules(value: unknown): ScheduleBlock[] {
  const blocks: ScheduleBlock[] = [];
  if (Array.isArray(value)) {
    for (const item of value) {
      if (!isRecord(item) || !Array.isArray(item.days) || !Array.isArray(item.ranges)) continue;
      const stored: unknown[] = item.ranges;
      const ranges = stored.map(readRange);
      const kept = ranges.filter((range): range is TimeRange => range !== undefined);
      const unchanged = kept.length === ranges.length && ranges.every((range, i) => range === stored[i]);
      blocks.push(unchanged ? (item as ScheduleBlock) : ({ ...item, ranges: kept } as ScheduleBlock));
    }
  }
  return blocks.length > 0 ? blocks : freshDefaultSchedule();
}

/** The list to store: every block that has at least one day and one range, in order. */
export function schedulesToSave(blocks: readonly ScheduleBlock[]): ScheduleBlock[] {
  return blocks.filter((block) => block.days.length > 0 && block.ranges.length > 0);
}

// ---- week summary ----

export interface WeekBar {
  /** Minutes from midnight. */
  start: number;
  end: number;
  /** Colour slot, 0 to 7. */
  slot: number;
}

/**
 * The bars of each weekday's column. An overnight range draws both of its parts in the column
 * of the block's own day; a range that starts where it stops draws nothing.
 */
export function weekBars(blocks: readonly ScheduleBlock[]): Record<DayKey, WeekBar[]> {
  const bars = Object.fromEntries(WEEKDAYS.map((day) => [day, [] as WeekBar[]])) as Record<DayKey, WeekBar[]>;
  blocks.forEach((block, position) => {
    if (!Array.isArray(block?.days) || !Array.isArray(block.ranges)) return;
    const slot = slotOf(block, position);
    for (const day of block.days) {
      if (!isDayKey(day)) continue;
      for (const range of block.ranges) {
        const s = minutesOf(range?.start);
        const e = minutesOf(range?.stop);
        if (Number.isNaN(s) || Number.isNaN(e)) continue;
        if (e > s) {
          bars[day].push({ start: s, end: e, slot });
        } else if (e < s) {
          bars[day].push({ start: s, end: MINUTES_PER_DAY, slot }, { start: 0, end: e, slot });
        }
      }
    }
  });
  return bars;
}

// ---- day lists ----

/** Adds the day at the end of the list unless it is there already. */
export function withDay(days: readonly string[], day: DayKey): string[] {
  return days.includes(day) ? [...days] : [...days, day];
}

/** Removes the day; other entries (also ones that are not day keys) stay as they are. */
export function withoutDay(days: readonly string[], day: DayKey): string[] {
  return days.filter((entry) => entry !== day);
}

export function toggleDay(days: readonly string[], day: DayKey): string[] {
  return days.includes(day) ? withoutDay(days, day) : withDay(days, day);
}

// ---- block list edits ----

function replaceAt<T>(list: readonly T[], index: number, change: (item: T) => T): T[] {
  if (index < 0 || index >= list.length) return [...list];
  const next = [...list];
  next[index] = change(list[index]);
  return next;
}

/** Appends a block in the next free colour slot, for mon to fri, 09:00 to 17:00. */
export function addBlock(blocks: readonly ScheduleBlock[]): ScheduleBlock[] {
  return [...blocks, { colorIndex: nextFreeSlot(blocks), days: [...WORKDAYS], ranges: [{ ...DEFAULT_RANGE }] }];
}

/** Removes the block; the list never loses its last block. */
export function removeBlock(blocks: readonly ScheduleBlock[], index: number): ScheduleBlock[] {
  if (blocks.length <= 1) return [...blocks];
  return blocks.filter((_, i) => i !== index);
}

/** Sets the block's label; the empty text removes the key. */
export function setBlockName(blocks: readonly ScheduleBlock[], index: number, name: string): ScheduleBlock[] {
  return replaceAt(blocks, index, (block) => {
    if (name !== "") return { ...block, name };
    const { name: _removed, ...rest } = block;
    return rest as ScheduleBlock;
  });
}

export function setBlockDays(blocks: readonly ScheduleBlock[], index: number, days: string[]): ScheduleBlock[] {
  return replaceAt(blocks, index, (block) => ({ ...block, days: days as DayKey[] }));
}

/** Replaces one time of one range; every other key stays. */
export function setRangeTime(
  blocks: readonly ScheduleBlock[],
  index: number,
  rangeIndex: number,
  field: "start" | "stop",
  value: string,
): ScheduleBlock[] {
  return replaceAt(blocks, index, (block) => ({
    ...block,
    ranges: replaceAt(block.ranges, rangeIndex, (range) => ({ ...range, [field]: value })),
  }));
}

export function addRange(blocks: readonly ScheduleBlock[], index: number): ScheduleBlock[] {
  return replaceAt(blocks, index, (block) => ({ ...block, ranges: [...block.ranges, { ...DEFAULT_RANGE }] }));
}

/** Removes a range; a block never loses its last range. */
export function removeRange(blocks: readonly ScheduleBlock[], index: number, rangeIndex: number): ScheduleBlock[] {
  return replaceAt(blocks, index, (block) =>
    block.ranges.length <= 1 ? block : { ...block, ranges: block.ranges.filter((_, i) => i !== rangeIndex) },
  );
}
