// Editing a process's seven text fields: the fields follow the stored record unless the user
// is typing, a commit (blur, Enter or a pick) saves what changed, a failed save is written
// again on the next commit, and a repeat of the same save at once is dropped.

import { useCallback, useEffect, useRef, useState, type ChangeEvent, type KeyboardEvent } from "react";
import { planSave, repeatsSave, type SaveRecord } from "../models/draftSave";
import { draftOf, draftsEqual, type ProcessDraft, type ProcessEntry } from "../models/processModel";

export type DraftField = keyof ProcessDraft;

/**
 * Receives the normalised text fields the user changed from what the fields showed. Gives
 * false (or fails) when nothing was stored; the fields then stay to be saved again.
 */
export type SaveDraft = (changes: Partial<ProcessDraft>) => Promise<boolean> | boolean | void;

export interface DraftEditing {
  shown: ProcessDraft;
  fieldProps: (field: DraftField) => {
    id: DraftField;
    value: string;
    onChange: (event: ChangeEvent<HTMLInputElement>) => void;
    onFocus: () => void;
    onBlur: () => void;
    onKeyDown: (event: KeyboardEvent<HTMLInputElement>) => void;
  };
  /** Opens `pick` at the field's text and saves the pick at once; a failing picker goes to `onPickError`. */
  browse: (field: DraftField, pick: (current: string) => Promise<string | null>) => Promise<void>;
}

export function useDraftEditing(
  process: ProcessEntry,
  onSave: SaveDraft,
  onPickError: (error: unknown) => void,
): DraftEditing {
  const [shown, setShown] = useState<ProcessDraft>(() => draftOf(process));
  // Handlers read the refs: Enter commits and blurs within one event, before any re-render.
  const shownRef = useRef(shown);
  // What the fields were last reset to or saved as; a save writes only what differs from it.
  const baseline = useRef(shown);
  const lastStored = useRef(shown);
  const focused = useRef<DraftField | null>(null);
  const pending = useRef(false);
  const lastSave = useRef<SaveRecord | null>(null);
  const saving = useRef(0);
  const alive = useRef(true);
  const onSaveRef = useRef(onSave);
  onSaveRef.current = onSave;
  const onPickErrorRef = useRef(onPickError);
  onPickErrorRef.current = onPickError;

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const show = useCallback((draft: ProcessDraft) => {
    shownRef.current = draft;
    setShown(draft);
  }, []);

  // The stored record changed: follow it, unless the user is typing.
  useEffect(() => {
    const stored = draftOf(process);
    if (draftsEqual(stored, lastStored.current)) return;
    lastStored.current = stored;
    if (focused.current) {
      pending.current = true;
    } else {
      baseline.current = stored;
      show(stored);
    }
  }, [process, show]);

  const commitRef = useRef<(draft?: ProcessDraft) => void>(() => {});

  const commit = useCallback(
    (draft: ProcessDraft = shownRef.current) => {
      // Fields that are gone must not write into whichever process is selected now.
      if (!alive.current) return;
      const plan = planSave(draft, baseline.current, lastStored.current);
      if (plan.kind === "no-name") return;
      if (plan.kind === "unchanged") {
        baseline.current = plan.shown;
        show(plan.shown);
        return;
      }
      const { changes, target } = plan;
      const now = Date.now();
      if (repeatsSave(lastSave.current, target, now)) return;
      const record = { draft: target, at: now };
      lastSave.current = record;
      baseline.current = plan.baseline;
      show(target);

      saving.current++;
      let answer: ReturnType<SaveDraft>;
      try {
        answer = onSaveRef.current(changes);
      } catch {
        answer = false;
      }
      void Promise.resolve(answer)
        .then(
          (saved) => saved !== false,
          () => false,
        )
        .then((saved) => {
          saving.current--;
          if (!saved) {
            // Nothing was stored: a retry right away is not a repeat of this save.
            if (lastSave.current === record) lastSave.current = null;
            return;
          }
          if (!alive.current) return;
          baseline.current = { ...baseline.current, ...changes };
          lastStored.current = { ...lastStored.current, ...changes };
          // Edited back while the write was out: write that too once nobody is typing.
          const settled = saving.current === 0 && !focused.current;
          if (settled && !draftsEqual(shownRef.current, baseline.current)) commitRef.current();
        });
    },
    [show],
  );
  commitRef.current = commit;

  const blur = useCallback(() => {
    focused.current = null;
    if (!draftsEqual(shownRef.current, baseline.current)) {
      commit();
      pending.current = false;
    } else if (pending.current) {
      baseline.current = lastStored.current;
      show(lastStored.current);
      pending.current = false;
    }
  }, [commit, show]);

  const keyDown = useCallback(
    (event: KeyboardEvent<HTMLInputElement>) => {
      if (event.key !== "Enter" || event.nativeEvent.isComposing) return;
      event.preventDefault();
      commit();
      event.currentTarget.blur();
    },
    [commit],
  );

  const fieldProps = (field: DraftField) => ({
    id: field,
    value: shown[field],
    onChange: (event: ChangeEvent<HTMLInputElement>) => show({ ...shownRef.current, [field]: event.target.value }),
    onFocus: () => {
      focused.current = field;
    },
    onBlur: blur,
    onKeyDown: keyDown,
  });

  const browse = async (field: DraftField, pick: (current: string) => Promise<string | null>) => {
    let picked: string | null;
    try {
      picked = await pick(shownRef.current[field]);
    } catch (error) {
      if (alive.current) onPickErrorRef.current(error);
      return;
    }
    if (picked == null || !alive.current) return;
    const next = { ...shownRef.current, [field]: picked };
    show(next);
    commit(next);
  };

  return { shown, fieldProps, browse };
}
