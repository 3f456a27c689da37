// Which of the site-join, leave-site and issue-report dialogs is open (one at a time).

import { useCallback, useEffect, useRef, useState } from "react";
import type { ArgvFlag } from "../lib/host";

export type OpenDialog = "join" | "leave" | "report";

export interface OpenDialogState {
  open: OpenDialog | null;
  show: (dialog: OpenDialog) => void;
  close: () => void;
  /** Closes the join dialog and forgets the launch's request to pair. */
  closeJoin: () => void;
}

/**
 * Opens the join dialog whenever a launch (or a second start) asks to pair. While `hold` is set
 * (an issue report is being sent) the open dialog stays: a request for another one waits, and
 * the last such request is carried out once the hold ends.
 */
export function useOpenDialog(pair: ArgvFlag, hold = false): OpenDialogState {
  const [open, setOpen] = useState<OpenDialog | null>(null);
  const [waiting, setWaiting] = useState<OpenDialog | null>(null);
  const { armed, argv, dismiss } = pair;
  const held = useRef(hold);
  held.current = hold;

  const show = useCallback((dialog: OpenDialog) => (held.current ? setWaiting(dialog) : setOpen(dialog)), []);

  useEffect(() => {
    if (armed) show("join");
  }, [armed, argv, show]);

  useEffect(() => {
    if (hold || waiting === null) return;
    setOpen(waiting);
    setWaiting(null);
  }, [hold, waiting]);

  const close = useCallback(() => setOpen(null), []);
  const closeJoin = useCallback(() => {
    setOpen(null);
    dismiss();
  }, [dismiss]);

  return { open, show, close, closeJoin };
}
