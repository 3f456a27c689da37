// The queue of proposed processes waiting for the add-process dialog, and what keeps a card
// from being added yet.

import { platformTexts, type PlatformTexts } from "../platform";
import type { DropCard, DropEntry } from "./analysis";

/** The path compared as Windows does: backslashes, no trailing ones, lower case. */
export function dropKey(path: string): string {
  return path.replaceAll("/", "\\").replace(/\\+$/, "").toLowerCase();
}

/** The queue with each new card whose path is not queued yet (nor earlier in the batch). */
export function enqueueCards(queue: readonly DropCard[], cards: readonly DropCard[]): DropCard[] {
  const keys = new Set(queue.map((card) => dropKey(card.path)));
  const next = [...queue];
  for (const card of cards) {
    const key = dropKey(card.path);
    if (keys.has(key)) continue;
    keys.add(key);
    next.push(card);
  }
  return next;
}

/** The queue with the fields merged into the entry of the card for that path. */
export function updateQueued(queue: readonly DropCard[], path: string, fields: Partial<DropEntry>): DropCard[] {
  const key = dropKey(path);
  return queue.map((card) => (dropKey(card.path) === key ? { ...card, entry: { ...card.entry, ...fields } } : card));
}

/** The queue without the cards for that path. */
export function removeQueued(queue: readonly DropCard[], path: string): DropCard[] {
  const key = dropKey(path);
  return queue.filter((card) => dropKey(card.path) !== key);
}

export function nameTakenReason(name: string): string {
  return `a process named ${name} already exists on this machine`;
}

/** Whether a process of that name (trimmed, in any case) is among the names. */
export function nameTaken(name: string, names: readonly string[]): boolean {
  const wanted = name.trim().toLowerCase();
  return names.some((other) => other.trim().toLowerCase() === wanted);
}

/** Why the card cannot be added yet, or undefined when it can. */
export function dropBlockedReason(
  card: DropCard,
  names: readonly string[],
  texts: PlatformTexts = platformTexts(),
): string | undefined {
  const name = card.entry.name.trim();
  if (!name) return "a name is required";
  if (!card.entry.exe_path.trim()) {
    return card.kind === "touchdesigner"
      ? `touchdesigner was not found on this machine — point this at ${texts.missingTouchDesigner}`
      : `no program was found to run this — point this at ${texts.missingTarget}`;
  }
  if (nameTaken(name, names)) return nameTakenReason(name);
  return undefined;
}
