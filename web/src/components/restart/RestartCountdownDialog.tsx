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
import { formatRemaining, type Countdown } from "../../models/restartCountdown";

export type RestartBusy = "restarting" | "dismissing" | null;

export interface RestartFailure {
  title: string;
  text: string;
}

export interface RestartCountdownDialogProps {
  open: boolean;
  countdown: Countdown;
  busy: RestartBusy;
  failure: RestartFailure | null;
  /** The cancel failed: the outline button closes without asking again. */
  cancelFailed: boolean;
  /** The request printed nothing for a while: waiting for it can be stopped. */
  stalled: boolean;
  onTogglePause: () => void;
  onStopWaiting: () => void;
  onCancel: () => void;
  onRestartNow: () => void;
  onClose: () => void;
}

const keepOpen = (event: Event) => event.preventDefault();

/** The restart countdown with its pause switch, cancel and restart-now buttons. */
export function RestartCountdownDialog({
  open,
  countdown,
  busy,
  failure,
  cancelFailed,
  stalled,
  onTogglePause,
  onStopWaiting,
  onCancel,
  onRestartNow,
  onClose,
}: RestartCountdownDialogProps) {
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
            onCheckedChange={onTogglePause}
          />
        </div>
        <DialogFooter>
          {busy !== null && stalled && (
            <Button variant="outline" data-testid="restart-stop-waiting" onClick={onStopWaiting}>
              stop waiting
            </Button>
          )}
          {cancelFailed && busy === null ? (
            <Button variant="outline" data-testid="restart-close" onClick={onClose}>
              close
            </Button>
          ) : (
            <Button variant="outline" disabled={busy !== null} onClick={onCancel}>
              {busy === "dismissing" ? "cancelling…" : "cancel"}
            </Button>
          )}
          <Button variant="destructive" disabled={busy !== null} onClick={onRestartNow}>
            {busy === "restarting" ? "restarting…" : "restart now"}
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
