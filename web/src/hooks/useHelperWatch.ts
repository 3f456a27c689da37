import { useCallback, useEffect, useRef, useState } from "react";

/** Silence of a helper run after which a dialog offers to stop waiting for it. */
export const HELPER_SILENCE_MS = 60_000;

/** What a helper run is given to be watched: its lines and the way to stop waiting. */
export interface HelperWatchOptions {
  onActivity: () => void;
  signal: AbortSignal;
}

export interface HelperWatch {
  /** The watched run printed nothing for `HELPER_SILENCE_MS`. */
  stalled: boolean;
  /** Starts watching a new run (ending the watch of an earlier one). */
  watch: () => HelperWatchOptions;
  /** Ends the watch: the run is over. */
  end: () => void;
  /** Cancels the watched run and ends the watch. */
  stopWaiting: () => void;
}

/** Watches one helper run at a time for silence; nothing outlives the component. */
export function useHelperWatch(silenceMs = HELPER_SILENCE_MS): HelperWatch {
  const [stalled, setStalled] = useState(false);
  const current = useRef<{ controller: AbortController; timer?: ReturnType<typeof setTimeout> } | null>(null);

  const end = useCallback(() => {
    if (current.current) clearTimeout(current.current.timer);
    current.current = null;
    setStalled(false);
  }, []);

  const watch = useCallback((): HelperWatchOptions => {
    end();
    const state: { controller: AbortController; timer?: ReturnType<typeof setTimeout> } = {
      controller: new AbortController(),
    };
    current.current = state;
    const arm = () => {
      clearTimeout(state.timer);
      state.timer = setTimeout(() => {
        if (current.current === state) setStalled(true);
      }, silenceMs);
    };
    arm();
    return {
      signal: state.controller.signal,
      onActivity: () => {
        if (current.current !== state) return;
        setStalled(false);
        arm();
      },
    };
  }, [end, silenceMs]);

  const stopWaiting = useCallback(() => {
    const state = current.current;
    end();
    state?.controller.abort();
  }, [end]);

  useEffect(() => () => {
    if (current.current) clearTimeout(current.current.timer);
    current.current = null;
  }, []);

  return { stalled, watch, end, stopWaiting };
}
