import { useEffect, useRef, useState } from "react";
import { errorText } from "../../lib/host";
import {
  Button,
  Dialog,
  DialogContent,
  DialogDescription,
  DialogFooter,
  DialogHeader,
  DialogTitle,
  NoticeAlert,
  Switch,
} from "../ui";
import { formatRemaining, isExpired, newCountdown, tickCountdown, togglePause, type Countdown } from "../../models/restartCountdown";
import { runHelper as runAgentHelper } from "../../lib/agentHelper";
import { useHelperWatch, type HelperWatchOptions } from "../../hooks/useHelperWatch";

export const RESTART_TICK_MS = 1_000;

type Busy = "restarting" | "dismissing" | null;

interface Failure {
  title: string;
  text: string;
}

export interface RestartCountdownDialogProps {
  open: boolean;
  onClose: () => void;
  /** Runs one helper mode; rejects with the failure (also when the page stopped waiting). */
  runHelper?: (mode: "reboot-now" | "dismiss-reboot", watch: HelperWatchOptions) => Promise<unknown>;
}

const keepOpen = (event: Event) => event.preventDefault();

/** Counts two minutes down to a machine restart, which the user can pause, cancel or bring forward. */
export function RestartCountdownDialog({ open, onClose, runHelper = runAgentHelper }: RestartCountdownDialogProps) {
  const [countdown, setCountdown] = useState<Countdown>(() => newCountdown());
  const [busy, setBusy] = useState<Busy>(null);
  const [failure, setFailure] = useState<Failure | null>(null);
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

  return (
    <Dialog open={open}>
      <DialogContent
        data-testid="restart-countdown"
        showCloseButton={false}
        className="sm:max-w-sm"
        onEscapeKeyDown={keepOpen}
        onPointerDownOutside={keepOpen}
        onInteractOutside={keepOpen}
        onFocusOutside={keepOpen}
      >
        <DialogHeader>
          <DialogTitle>a process keeps failing</DialogTitle>
          <DialogDescription>
            quarvel could not keep it running. restarting this machine usually recovers it.
          </DialogDescription>
        </DialogHeader>
        <div
          data-testid="restart-remaining"
          className="text-center font-mono text-4xl font-semibold tabular-nums"
        >
          {formatRemaining(countdown.remaining)}
        </div>
        <p className="text-center text-sm text-muted-foreground">
          {countdown.paused ? "countdown paused" : "restarting automatically"}
        </p>
        {failure && (
          <NoticeAlert testId="restart-error">
            <div className="flex flex-col gap-1">
              <p className="text-sm">{failure.title}</p>
              <p className="whitespace-pre-wrap break-words font-mono text-xs text-muted-foreground">{failure.text}</p>
            </div>
          </NoticeAlert>
        )}
        <div className="flex items-center justify-between rounded-md border px-3 py-2">
          <label htmlFor="restart-pause" className="text-sm">
            pause the countdown
          </label>
          <Switch
            id="restart-pause"
            data-testid="restart-pause"
            aria-label="pause the countdown"
            checked={countdown.paused}
            disabled={busy !== null}
            onCheckedChange={() => setCountdown(togglePause)}
          />
        </div>
        <DialogFooter>
          {busy !== null && helper.stalled && (
            <Button variant="outline" data-testid="restart-stop-waiting" onClick={helper.stopWaiting}>
              stop waiting
            </Button>
          )}
          {cancelFailed && busy === null ? (
            <Button variant="outline" data-testid="restart-close" onClick={() => latest.current.onClose()}>
              close
            </Button>
          ) : (
            <Button variant="outline" disabled={busy !== null} onClick={cancel}>
              {busy === "dismissing" ? "cancelling…" : "cancel"}
            </Button>
          )}
          <Button variant="destructive" disabled={busy !== null} onClick={restartNow}>
            {busy === "restarting" ? "restarting…" : "restart now"}
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
