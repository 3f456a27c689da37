import { Button } from "../ui/button";
import { OutputLog } from "../ui/output-log";
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from "../ui/dialog";

export type LeavePhase = "confirm" | "working" | "left" | "failed";

/** What a finished leave did, as the dialog tells it. */
export interface LeaveResultView {
  deregistered: boolean;
  serviceDown: boolean;
  stoppedWaiting: boolean;
  serviceStarted: boolean;
}

export interface LeaveSiteDialogProps {
  open: boolean;
  phase: LeavePhase;
  /** The progress text while working. */
  status: string;
  error: string | null;
  /** The step that failed in the "failed" phase. */
  failedStep: "stop" | "leave";
  result: LeaveResultView;
  /** The site named in the texts. */
  shownSite: string;
  /** The agent's service carries out the leave and restarts itself. */
  serviceLeaves: boolean;
  /** The helper printed nothing for a while: waiting for it can be stopped. */
  stalled: boolean;
  onClose: () => void;
  onLeave: () => void;
  onStopWaiting: () => void;
  onJoin?: () => void;
}

const STILL_STOPPED = "the quarvel service is still stopped — use start service in the footer to start it.";

export function LeaveSiteDialog({
  open,
  phase,
  status,
  error,
  failedStep,
  result,
  shownSite,
  serviceLeaves,
  stalled,
  onClose,
  onLeave,
  onStopWaiting,
  onJoin,
}: LeaveSiteDialogProps) {
  const description = (() => {
    switch (phase) {
      case "confirm":
        return serviceLeaves
          ? `remove this machine from ${shownSite}? quarvel takes it off the dashboard, then restarts its service. pairing it again needs a new phrase.`
          : `remove this machine from ${shownSite}? the quarvel service is stopped while the machine is deregistered, then started again — windows will ask you to approve that. pairing it again needs a new phrase.`;
      case "working":
        return serviceLeaves
          ? "this takes a few seconds. quarvel restarts its service once the machine is out of the site."
          : "this takes a few seconds. the quarvel service is stopped while it happens, then started again.";
      case "left":
        return [
          `this machine has left ${shownSite} and is no longer monitored.`,
          !result.deregistered && "its row is still on the dashboard — you can remove it there.",
          result.serviceDown && STILL_STOPPED,
        ]
          .filter(Boolean)
          .join(" ");
      case "failed":
        return failedStep === "stop"
          ? `leaving stops the quarvel service first, and it is still running. nothing on this machine changed — it is still paired to ${shownSite}.`
          : [
              `leaving ${shownSite} did not finish. the footer shows whether this machine is still in the site.`,
              result.serviceDown && STILL_STOPPED,
              result.stoppedWaiting && result.serviceStarted && "the quarvel service was started again.",
            ]
              .filter(Boolean)
              .join(" ");
    }
  })();

  const working = phase === "working";
  const keepOpen = (event: Event) => {
    if (working) event.preventDefault();
  };

  return (
    <Dialog open={open} onOpenChange={(next) => !next && !working && onClose()}>
      <DialogContent
        data-testid="leave-site-dialog"
        showCloseButton={false}
        className="max-w-[28rem] sm:max-w-[28rem]"
        onEscapeKeyDown={keepOpen}
        onPointerDownOutside={keepOpen}
        onInteractOutside={keepOpen}
      >
        <DialogHeader>
          <DialogTitle>leave site</DialogTitle>
          <DialogDescription>{description}</DialogDescription>
        </DialogHeader>

        {phase === "failed" && error && (
          <div
            role="alert"
            data-testid="leave-error"
            className="rounded-md border border-destructive/40 bg-destructive/10 p-3"
          >
            <OutputLog testId="leave-error-text" text={error} />
          </div>
        )}
        {working && (
          <p data-testid="leave-status" className="text-sm text-warning">
            {status}…
          </p>
        )}

        <DialogFooter>
          {phase === "confirm" ? (
            <>
              <Button variant="outline" onClick={onClose}>
                cancel
              </Button>
              <Button variant="destructive" data-testid="leave-confirm" onClick={onLeave}>
                leave site
              </Button>
            </>
          ) : (
            <>
              {working && stalled && (
                <Button variant="outline" data-testid="leave-stop-waiting" onClick={onStopWaiting}>
                  stop waiting
                </Button>
              )}
              <Button variant="outline" disabled={working} onClick={onClose}>
                close
              </Button>
              {phase === "failed" && failedStep === "stop" && (
                <Button variant="destructive" data-testid="leave-retry" onClick={onLeave}>
                  try again
                </Button>
              )}
              {phase === "left" && serviceLeaves && onJoin && (
                <Button data-testid="leave-join" onClick={onJoin}>
                  join a site
                </Button>
              )}
            </>
          )}
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
