// The words around killing, restarting and removing a process: the confirmations asked
// before and the toasts shown after.

import type { ConfirmRequest } from "../components/ui/confirm-dialog";
import type { KillAction } from "./killRestart";

export function removeConfirmation(name: string, onConfirm: () => void): ConfirmRequest {
  return {
    title: "remove process",
    description: `remove ${name} from this machine? quarvel will stop managing it. the process itself is left alone.`,
    confirmLabel: "remove",
    destructive: true,
    onConfirm,
  };
}

/** `modeOn`: the process's launch mode is not off. */
export function killRestartConfirmation(
  action: KillAction,
  name: string,
  modeOn: boolean,
  onConfirm: () => void,
): ConfirmRequest {
  if (action === "restart") {
    return {
      title: "restart process",
      description: modeOn
        ? `restart ${name}? this will briefly stop the process before the service relaunches it.`
        : `restart ${name}? this will briefly stop the process before the service starts it again. its launch mode is off, so it will not be watched afterwards.`,
      confirmLabel: "restart",
      destructive: false,
      onConfirm,
    };
  }
  return {
    title: "kill process",
    description: modeOn
      ? `kill ${name}? it will be terminated, and because its launch mode is not off the service will start it again within a few seconds. set the launch mode to off first if you want it to stay stopped.`
      : `kill ${name}? it will be terminated and stays stopped until you set its launch mode to always on or scheduled.`,
    confirmLabel: "kill",
    destructive: true,
    onConfirm,
  };
}

export interface ToastText {
  title: string;
  description: string;
}

export function killRestartSuccess(action: KillAction, name: string, pid: number, modeOn: boolean): ToastText {
  if (action === "kill") {
    return {
      title: `${name} was killed`,
      description: modeOn
        ? `pid ${pid} — the service will start it again, because its launch mode is not off`
        : `pid ${pid} — it stays stopped until you set its launch mode to always on or scheduled`,
    };
  }
  return {
    title: `${name} was stopped`,
    description: modeOn
      ? `pid ${pid} — the service relaunches it within a few seconds`
      : `pid ${pid} — the service starts it again within a few seconds, and leaves it alone after that because its launch mode is off`,
  };
}

export const killRestartFailureTitle = (action: KillAction, name: string) => `could not ${action} ${name}`;

/** The process was terminated but its run-state marker could not be written. */
export const killRestartMarkFailureTitle = (action: KillAction, pid: number) =>
  `could not mark pid ${pid} as ${action === "kill" ? "killed" : "restarting"}`;
