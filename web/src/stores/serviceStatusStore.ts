// The page's store of the service's state and of tmp/service_status.json: polling, the start
// action, holds, and the one automatic start of a stopped service per page life.

import { useEffect, useState, useSyncExternalStore } from "react";
import {
  DATA_PATHS,
  errorText,
  readQuarvelJson,
  serviceStart,
  serviceStatus,
  useFileChanged,
  type ServiceAction,
  type ServiceStatus,
} from "../lib/host";
import { isRecord } from "../models/record";
import { isUpdateInProgress } from "../models/serviceStatusModel";

export const UPDATE_MARKER_PATH = "logs/update_in_progress.json";
export const STATUS_POLL_MS = 15_000;
export const REREAD_AFTER_START_MS = [2_000, 6_000] as const;

export interface ServiceStatusIo {
  status(): Promise<ServiceStatus>;
  start(allowElevation: boolean): Promise<ServiceAction>;
  readStatusFile(): Promise<unknown>;
  readUpdateMarker(): Promise<unknown>;
  now(): number;
}

export const hostServiceStatusIo: ServiceStatusIo = {
  status: serviceStatus,
  start: serviceStart,
  readStatusFile: () => readQuarvelJson(DATA_PATHS.serviceStatus),
  readUpdateMarker: () => readQuarvelJson(UPDATE_MARKER_PATH),
  now: () => Date.now(),
};

export interface ServiceStatusState {
  status: ServiceStatus | null;
  statusFile: unknown;
  starting: boolean;
  error: string | null;
}

export interface ServiceStatusStore {
  getState(): ServiceStatusState;
  subscribe(listener: () => void): () => void;
  refresh(): void;
  start(allowElevation?: boolean): Promise<void>;
  hold(): () => void;
  /** Begins the first read and the poll. */
  open(): void;
  /** Stops the timers; later answers change nothing. */
  close(): void;
}

function sameValue(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  return JSON.stringify(a) === JSON.stringify(b);
}

export function createServiceStatusStore(io: ServiceStatusIo = hostServiceStatusIo): ServiceStatusStore {
  let state: ServiceStatusState = { status: null, statusFile: null, starting: false, error: null };
  const listeners = new Set<() => void>();
  let autoStartDone = false;
  let holds = 0;
  let statusGeneration = 0;
  // Each open() starts a session; answers of an ended session change nothing.
  let session = 0;
  let live = false;
  let poll: ReturnType<typeof setInterval> | undefined;
  const rereads = new Set<ReturnType<typeof setTimeout>>();

  const alive = (s: number) => live && s === session;

  const set = (patch: Partial<ServiceStatusState>, s = session) => {
    if (!alive(s)) return;
    // The agent rewrites its status file every few seconds; an answer equal to the one held
    // wakes no listener.
    const key = Object.keys(patch) as (keyof ServiceStatusState)[];
    if (key.every((k) => sameValue(state[k], patch[k]))) return;
    state = { ...state, ...patch };
    for (const listener of [...listeners]) listener();
  };

  const readStatus = () => {
    const s = session;
    io.status().then(
      (status) => {
        if (!alive(s)) return;
        if (!isRecord(status)) {
          set({ error: "the service status answer is not an object" }, s);
          return;
        }
        statusGeneration++;
        set({ status }, s);
        considerAutoStart(status, statusGeneration);
      },
      (error) => set({ error: errorText(error) }, s),
    );
  };

  const readStatusFile = () => {
    const s = session;
    io.readStatusFile().then(
      (statusFile) => set({ statusFile }, s),
      () => undefined,
    );
  };

  const refresh = () => {
    readStatus();
    readStatusFile();
  };

  const considerAutoStart = (status: ServiceStatus, generation: number) => {
    if (autoStartDone || holds > 0) return;
    if (status.running) {
      autoStartDone = true;
      return;
    }
    if (!status.installed || status.state === "start_pending") return;
    const s = session;
    const decide = (marker: unknown) => {
      if (!alive(s) || generation !== statusGeneration || autoStartDone || holds > 0) return;
      if (isUpdateInProgress(marker, io.now())) return;
      autoStartDone = true;
      // Silent: a refusal leaves "start service" on offer and is not retried.
      start(false).catch(() => undefined);
    };
    io.readUpdateMarker().then(decide, () => decide(null));
  };

  const start = async (allowElevation = true): Promise<void> => {
    const s = session;
    set({ starting: true, error: null }, s);
    try {
      await io.start(allowElevation);
      if (!alive(s)) return;
      for (const delay of REREAD_AFTER_START_MS) {
        const timer = setTimeout(() => {
          rereads.delete(timer);
          refresh();
        }, delay);
        rereads.add(timer);
      }
    } catch (error) {
      set({ error: errorText(error) }, s);
      throw error;
    } finally {
      set({ starting: false }, s);
    }
  };

  const hold = () => {
    holds++;
    let released = false;
    return () => {
      if (released) return;
      released = true;
      holds--;
      autoStartDone = true;
    };
  };

  return {
    getState: () => state,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    refresh,
    start,
    hold,
    open() {
      if (live) return;
      session++;
      live = true;
      refresh();
      poll = setInterval(readStatus, STATUS_POLL_MS);
    },
    close() {
      live = false;
      if (poll !== undefined) clearInterval(poll);
      for (const timer of rereads) clearTimeout(timer);
      rereads.clear();
    },
  };
}

/**
 * The page's one service status store, living as long as the component that holds it. The
 * store itself is returned: components read what they show of it with `useServiceStatus`, so
 * a status file rewrite re-renders only them.
 */
export function useServiceStatusStore(
  makeStore: () => ServiceStatusStore = createServiceStatusStore,
): ServiceStatusStore {
  const [store] = useState(makeStore);
  useEffect(() => {
    store.open();
    return () => store.close();
  }, [store]);
  useFileChanged("service_status", store.refresh);
  return store;
}

/** What `select` makes of the store's state; a component re-renders when that changes. */
export function useServiceStatus<T>(store: ServiceStatusStore, select: (state: ServiceStatusState) => T): T {
  return useSyncExternalStore(store.subscribe, () => select(store.getState()));
}
