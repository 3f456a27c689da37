// Values as read from a JSON file: numbers may be LosslessNumber objects (their text as
// written), and the one rule of what counts as a set value.

import { isLosslessNumber, isSafeNumber } from "lossless-json";

/** The value as a number (plain or kept as written), or undefined for anything else. */
export function numberOf(value: unknown): number | undefined {
  if (typeof value === "number") return value;
  if (isLosslessNumber(value)) return Number(value.value);
  return undefined;
}

// A number text whose digits are all zero: "0", "-0", "0.0", "0e5". A tiny number such as
// 1e-400 is not zero, although a double reads it as 0.
const ZERO_TEXT = /^-?0+(\.0*)?([eE][+-]?\d+)?$/;

/** Present and not false, null, 0 or the empty text. */
export function isSet(value: unknown): boolean {
  if (value === undefined || value === null || value === false || value === "") return false;
  if (isLosslessNumber(value)) return !ZERO_TEXT.test(value.value);
  if (typeof value === "number") return value !== 0 && !Number.isNaN(value);
  return true;
}

/** The empty text for null or a missing value, else its text form (numbers as their shortest decimal). */
export function textOf(value: unknown): string {
  if (value === undefined || value === null) return "";
  if (isLosslessNumber(value)) {
    // A number that a double cannot hold exactly keeps its digits as written.
    return isSafeNumber(value.value) ? String(Number(value.value)) : value.value;
  }
  return String(value);
}
