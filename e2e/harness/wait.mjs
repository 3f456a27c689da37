// Polling helpers: every wait is a condition checked until it holds or the time is up.
import { access, readFile } from "node:fs/promises";

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** Thrown by a probe to stop waiting at once (the condition can no longer come true). */
export class GiveUp extends Error {}

/**
 * Calls `probe` until it returns a value other than undefined/null/false and returns that value.
 * A probe that throws counts as "not yet" (its last error is reported on timeout), except
 * with GiveUp, which ends the wait at once.
 */
export async function waitFor(probe, { timeout = 30_000, interval = 100, what = "condition" } = {}) {
  const deadline = Date.now() + timeout;
  let lastError;
  for (;;) {
    try {
      const value = await probe();
      if (value !== undefined && value !== null && value !== false) return value;
    } catch (error) {
      if (error instanceof GiveUp) throw error;
      lastError = error;
    }
    if (Date.now() >= deadline) {
      const detail = lastError ? ` (last error: ${lastError.message ?? lastError})` : "";
      throw new Error(`timed out after ${timeout} ms waiting for ${what}${detail}`);
    }
    await sleep(interval);
  }
}

export async function exists(path) {
  try {
    await access(path);
    return true;
  } catch {
    return false;
  }
}

export function waitForFile(path, options = {}) {
  return waitFor(() => exists(path), { what: `file ${path}`, ...options });
}

export function waitForNoFile(path, options = {}) {
  return waitFor(async () => !(await exists(path)), { what: `removal of ${path}`, ...options });
}

/** The file's text, or "" when it does not exist. */
export async function readText(path) {
  try {
    return await readFile(path, "utf8");
  } catch (error) {
    if (error.code === "ENOENT") return "";
    throw error;
  }
}
