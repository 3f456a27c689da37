import { useEffect, useState } from "react";
import { currentWindow } from "../lib/shell";

const ignore = () => undefined;

export interface WindowControlsState {
  maximized: boolean;
  onMinimise: () => void;
  onToggleMaximise: () => void;
  onClose: () => void;
}

const actions = {
  onMinimise: () => void currentWindow.minimize().catch(ignore),
  onToggleMaximise: () => void currentWindow.toggleMaximize().catch(ignore),
  onClose: () => void currentWindow.close().catch(ignore),
};

/** The window's maximised state, read at mount and after each resize, and its commands. */
export function useWindowControls(): WindowControlsState {
  const [maximized, setMaximized] = useState(false);

  useEffect(() => {
    let gone = false;
    const read = () =>
      currentWindow.isMaximized().then((value) => {
        if (!gone) setMaximized(value === true);
      }, ignore);
    void read();
    window.addEventListener("resize", read);
    return () => {
      gone = true;
      window.removeEventListener("resize", read);
    };
  }, []);

  return { maximized, ...actions };
}
