// The merge behind saving the detail panel's text fields: only what the user changed from
// what the panel showed is written, over the newest stored values, so that a field another
// program changed meanwhile is not written back with its old value.

import { draftsEqual, normalizeDraft, type ProcessDraft } from "./processModel";

type DraftField = keyof ProcessDraft;

/** The fields of `draft` that differ from `from`. */
export function changedFields(draft: ProcessDraft, from: ProcessDraft): Partial<ProcessDraft> {
  const changes: Partial<ProcessDraft> = {};
  for (const field of Object.keys(draft) as DraftField[]) if (draft[field] !== from[field]) changes[field] = draft[field];
  return changes;
}

/** What a commit of the shown fields does. */
export type SavePlan =
  /** The name is empty: nothing is saved and the fields stay as typed. */
  | { kind: "no-name" }
  /** Nothing stored would change: the fields show what is stored. */
  | { kind: "unchanged"; shown: ProcessDraft }
  /**
   * Write `changes`; the fields show `target`. Until the write succeeds the changed fields
   * keep their old baseline (a failed save is written again on the next commit), the
   * others follow what is stored.
   */
  | { kind: "save"; changes: Partial<ProcessDraft>; target: ProcessDraft; baseline: ProcessDraft };

/**
 * Plans the commit of `shown`: `baseline` is what the fields were last reset to or saved as,
 * `stored` the newest stored record's fields.
 */
export function planSave(shown: ProcessDraft, baseline: ProcessDraft, stored: ProcessDraft): SavePlan {
  const normal = normalizeDraft(shown);
  if (!normal.name) return { kind: "no-name" };
  const changes = changedFields(normal, baseline);
  const target = { ...stored, ...changes };
  if (draftsEqual(target, stored)) return { kind: "unchanged", shown: stored };
  const pending = { ...stored };
  for (const field of Object.keys(changes) as DraftField[]) pending[field] = baseline[field];
  return { kind: "save", changes, target, baseline: pending };
}

/** A save of the same fields within this many milliseconds of the last one is dropped. */
export const SAME_SAVE_WINDOW_MS = 100;

export interface SaveRecord {
  draft: ProcessDraft;
  at: number;
}

/** Whether saving `target` at `now` repeats `last` (the same fields within the window). */
export function repeatsSave(last: SaveRecord | null, target: ProcessDraft, now: number): boolean {
  return last !== null && draftsEqual(last.draft, target) && now - last.at < SAME_SAVE_WINDOW_MS;
}
