import { useEffect, useRef, useState } from "react";
import { Button } from "../ui/button";
import { OutputLog } from "../ui/output-log";
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from "../ui/dialog";
import { useHelperWatch } from "../../hooks/useHelperWatch";
import { leaveThroughService, leaveWithServiceStopped, type LeaveStep } from "../../app/leaveFlow";

export interface LeaveSiteDialogProps {
  open: boolean;
  /** The site's name; empty when unknown. */
  site: string;
  onClose: () => void;
  onLeft: () => void;
  /** Blocks the automatic service start while the flow runs; gives its release. */
  onHold: () => () => void;
  /** The agent's service carries out the leave and restarts itself. */
  serviceLeaves?: boolean;
  onJoin?: () => void;
}

type Phase = "confirm" | "working" | "left" | "failed";

const STILL_STOPPED = "the quarvel service is still stopped — use start service in the footer to start it.";

export function LeaveSiteDialog({ open, site, onClose, onLeft, onHold, serviceLeaves = false, onJoin }: LeaveSiteDialogProps) {
  const [phase, setPhase] = useState<Phase>("confirm");
  const [status, setStatus] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [failedStep, setFailedStep] = useState<LeaveStep>("stop");
  const [result, setResult] = useState({ deregistered: true, serviceDown: false, stoppedWaiting: false, serviceStarted: false });
  const helper = useHelperWatch();
  // The site being left: the files stop naming it while the leave runs.
  const [leftSite, setLeftSite] = useState("");

  const latest = useRef({ onLeft, onHold, helper });
  latest.current = { onLeft, onHold, helper };

  useEffect(() => {
    if (!open) return;
    setPhase("confirm");
    setStatus("");
    setError(null);
    setFailedStep("stop");
    setResult({ deregistered: true, serviceDown: false, stoppedWaiting: false, serviceStarted: false });
  }, [open]);

  const shownSite = (phase === "confirm" ? site : leftSite || site) || "its site";

  const leave = () => {
    if (phase === "confirm") setLeftSite(site);
    setPhase("working");
    setStatus(serviceLeaves ? "asking the quarvel service" : "stopping the quarvel service");
    setError(null);
    setResult({ deregistered: true, serviceDown: false, stoppedWaiting: false, serviceStarted: false });
    const flow = serviceLeaves ? leaveThroughService : leaveWithServiceStopped;
    void flow({
      onStatus: setStatus,
      hold: () => latest.current.onHold(),
      watch: () => latest.current.helper.watch(),
    }).then((outcome) => {
      latest.current.helper.end();
      setResult({
        deregistered: outcome.deregistered,
        serviceDown: outcome.serviceDown,
        stoppedWaiting: outcome.stoppedWaiting === true,
        serviceStarted: outcome.serviceStarted === true,
      });
      if (outcome.ok) {
        setPhase("left");
        latest.current.onLeft();
      } else {
        setFailedStep(outcome.failedStep);
        setError(outcome.error);
        setPhase("failed");
      }
    });
  };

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
              <Button variant="destructive" data-testid="leave-confirm" onClick={leave}>
                leave site
              </Button>
            </>
          ) : (
            <>
              {working && helper.stalled && (
                <Button variant="outline" data-testid="leave-stop-waiting" onClick={helper.stopWaiting}>
                  stop waiting
                </Button>
              )}
              <Button variant="outline" disabled={working} onClick={onClose}>
                close
              </Button>
              {phase === "failed" && failedStep === "stop" && (
                <Button variant="destructive" data-testid="leave-retry" onClick={leave}>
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
