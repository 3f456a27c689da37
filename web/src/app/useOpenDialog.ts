// Which of the site-join, leave-site and issue-report dialogs is open (one at a time).

import { useCallback, useEffect, useState } from "react";
import type { ArgvFlag } from "../lib/host";

export type OpenDialog = "join" | "leave" | "report";

export interface OpenDialogState {
  open: OpenDialog | null;
  show: (dialog: OpenDialog) => void;
  close: () => void;
  /** Closes the join dialog and forgets the launch's request to pair. */
  closeJoin: () => void;
}

/** Opens the join dialog whenever a launch (or a second start) asks to pair. */
export function useOpenDialog(pair: ArgvFlag): OpenDialogState {
  const [open, setOpen] = useState<OpenDialog | null>(null);
  const { armed, argv, dismiss } = pair;

  useEffect(() => {
    if (armed) setOpen("join");
  }, [armed, argv]);

  const close = useCallback(() => setOpen(null), []);
  const closeJoin = useCallback(() => {
    setOpen(null);
    dismiss();
  }, [dismiss]);

  return { open, show: setOpen, close, closeJoin };
}
