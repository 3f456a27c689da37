// The one check that a value read from a file or the host is a plain object.

import { isLosslessNumber } from "lossless-json";

/** A plain object: not null, not a list, not a number kept as its text. */
export function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value) && !isLosslessNumber(value);
}
