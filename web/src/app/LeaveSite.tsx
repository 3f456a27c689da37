// The leave-site dialog wired to the leave flow: the helper run watched for silence, the
// service held while it runs.

import { useEffect, useRef, useState } from "react";
import { useHelperWatch } from "../hooks/useHelperWatch";
import { leaveThroughService, leaveWithServiceStopped } from "./leaveFlow";
import { LeaveSiteDialog, type LeavePhase, type LeaveResultView } from "../components/site/LeaveSiteDialog";
import type { LeaveStep } from "./leaveFlow";

export interface LeaveSiteProps {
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

const FRESH: LeaveResultView = { deregistered: true, serviceDown: false, stoppedWaiting: false, serviceStarted: false };

export function useLeaveSite({ open, site, onLeft, onHold, serviceLeaves = false }: Omit<LeaveSiteProps, "onClose" | "onJoin">) {
  const [phase, setPhase] = useState<LeavePhase>("confirm");
  const [status, setStatus] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [failedStep, setFailedStep] = useState<LeaveStep>("stop");
  const [result, setResult] = useState<LeaveResultView>(FRESH);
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
    setResult(FRESH);
  }, [open]);

  const leave = () => {
    if (phase === "confirm") setLeftSite(site);
    setPhase("working");
    setStatus(serviceLeaves ? "asking the quarvel service" : "stopping the quarvel service");
    setError(null);
    setResult(FRESH);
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

  return {
    phase,
    status,
    error,
    failedStep,
    result,
    shownSite: (phase === "confirm" ? site : leftSite || site) || "its site",
    serviceLeaves,
    stalled: helper.stalled,
    onLeave: leave,
    onStopWaiting: helper.stopWaiting,
  };
}

export function LeaveSite({ onClose, onJoin, ...props }: LeaveSiteProps) {
  return <LeaveSiteDialog open={props.open} onClose={onClose} onJoin={onJoin} {...useLeaveSite(props)} />;
}
