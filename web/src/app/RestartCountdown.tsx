// The restart prompt wired to the agent's helper: a restart asked for now or at 0:00, or the
// pending restart dismissed.

import { useEffect, useRef, useState } from "react";
import { errorText } from "../lib/host";
import { runHelper as runAgentHelper } from "../lib/agentHelper";
import { useHelperWatch, type HelperWatchOptions } from "../hooks/useHelperWatch";
import { isExpired, newCountdown, tickCountdown, togglePause, type Countdown } from "../models/restartCountdown";
import { RestartCountdownDialog, type RestartBusy, type RestartFailure } from "../components/restart/RestartCountdownDialog";

export const RESTART_TICK_MS = 1_000;

export interface RestartCountdownProps {
  open: boolean;
  onClose: () => void;
  /** Runs one helper mode; rejects with the failure (also when the page stopped waiting). */
  runHelper?: (mode: "reboot-now" | "dismiss-reboot", watch: HelperWatchOptions) => Promise<unknown>;
}

export function useRestartCountdown({ open, onClose, runHelper = runAgentHelper }: RestartCountdownProps) {
  const [countdown, setCountdown] = useState<Countdown>(() => newCountdown());
  const [busy, setBusy] = useState<RestartBusy>(null);
  const [failure, setFailure] = useState<RestartFailure | null>(null);
  const [wasOpen, setWasOpen] = useState(false);
  // The cancel failed: the outline button closes without asking the helper again.
  const [cancelFailed, setCancelFailed] = useState(false);
  const helper = useHelperWatch();
  const inFlight = useRef(false);
  // The opening whose countdown has already started its automatic restart.
  const opening = useRef(0);
  const autoRestarted = useRef(-1);
  const latest = useRef({ onClose, runHelper, helper });
  latest.current = { onClose, runHelper, helper };

  // Every opening starts afresh at 2:00.
  if (open !== wasOpen) {
    setWasOpen(open);
    if (open) {
      setCountdown(newCountdown());
      setBusy(null);
      setFailure(null);
      setCancelFailed(false);
    }
  }
  useEffect(() => {
    if (open) {
      opening.current++;
      inFlight.current = false;
    }
  }, [open]);

  const restartNow = () => {
    if (inFlight.current) return;
    inFlight.current = true;
    setBusy("restarting");
    setFailure(null);
    latest.current.runHelper("reboot-now", latest.current.helper.watch()).then(
      // Stays busy until the prompt closes: nothing ticks or restarts after a granted request.
      () => {
        latest.current.helper.end();
        latest.current.onClose();
      },
      (error) => {
        latest.current.helper.end();
        inFlight.current = false;
        setBusy(null);
        setFailure({ title: "could not restart this machine", text: errorText(error) });
      },
    );
  };

  const cancel = () => {
    setBusy("dismissing");
    setFailure(null);
    latest.current.runHelper("dismiss-reboot", latest.current.helper.watch()).then(
      () => {
        latest.current.helper.end();
        latest.current.onClose();
      },
      (error) => {
        latest.current.helper.end();
        // The restart may still come: stay open, held, with the buttons back; closing
        // from here only closes the prompt.
        setBusy(null);
        setCancelFailed(true);
        setCountdown((current) => ({ ...current, paused: true }));
        setFailure({ title: "could not cancel the restart", text: errorText(error) });
      },
    );
  };

  // One tick a second after the countdown last changed; none while closed, paused, expired or
  // while a request runs. Only a tick that reaches 0:00 restarts, once per opening.
  const restartRef = useRef(restartNow);
  restartRef.current = restartNow;
  useEffect(() => {
    if (!open || busy !== null || countdown.paused || isExpired(countdown)) return;
    const timer = setTimeout(() => {
      const next = tickCountdown(countdown);
      setCountdown(next);
      if (isExpired(next) && autoRestarted.current !== opening.current) {
        autoRestarted.current = opening.current;
        restartRef.current();
      }
    }, RESTART_TICK_MS);
    return () => clearTimeout(timer);
  }, [open, busy, countdown]);

  return {
    countdown,
    busy,
    failure,
    cancelFailed,
    stalled: helper.stalled,
    onTogglePause: () => setCountdown(togglePause),
    onStopWaiting: helper.stopWaiting,
    onCancel: cancel,
    onRestartNow: restartNow,
    onClose: () => latest.current.onClose(),
  };
}

/** Counts two minutes down to a machine restart, which the user can pause, cancel or bring forward. */
export function RestartCountdown(props: RestartCountdownProps) {
  return <RestartCountdownDialog open={props.open} {...useRestartCountdown(props)} />;
}
