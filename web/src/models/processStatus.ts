import type { AppStatus } from "./appStateModel";

/** How a run status reads in the list and the detail panel. */
export function statusLabel(status: AppStatus): string {
  return status === "LAUNCH_FAILED" ? "failed" : status.toLowerCase();
}

interface StatusLook {
  /** Classes of the 8 px status dot's fill or ring. */
  dot: string;
  /** Class of the status text. */
  text: string;
}

const RUNNING: StatusLook = { dot: "bg-success", text: "text-success" };
const STARTING: StatusLook = { dot: "bg-warning", text: "text-warning" };
const WAITING: StatusLook = { dot: "bg-accent-warm", text: "text-accent-warm" };
const DOWN: StatusLook = { dot: "bg-danger", text: "text-danger" };
const IDLE: StatusLook = { dot: "border border-muted-foreground/80 bg-transparent", text: "text-muted-foreground" };

const LOOKS: Record<AppStatus, StatusLook> = {
  RUNNING,
  LAUNCHING: STARTING,
  RESTARTING: STARTING,
  STALLED: WAITING,
  QUEUED: WAITING,
  LAUNCH_FAILED: DOWN,
  KILLED: DOWN,
  STOPPED: DOWN,
  INACTIVE: IDLE,
};

export function statusLook(status: AppStatus): StatusLook {
  return LOOKS[status] ?? IDLE;
}

export type TerminateAction = "restart" | "kill";

const TERMINATE_WORDS: Record<TerminateAction, { does: string; nothing: string }> = {
  restart: { does: "stop it and let the service start it again", nothing: "nothing to restart" },
  kill: { does: "terminate it now, without a crash alert", nothing: "nothing to terminate" },
};

/** The tooltip of a process's restart or kill button. */
export function terminateTip(
  action: TerminateAction,
  { terminating, active, label }: { terminating: boolean; active: boolean; label: string },
): string {
  if (terminating) return `${action} — waiting for the kill or restart under way`;
  const words = TERMINATE_WORDS[action];
  return active ? `${action} — ${words.does}` : `${action} — ${words.nothing} while this process is ${label}`;
}
