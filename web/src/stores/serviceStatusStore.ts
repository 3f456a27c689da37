// The page's store of the service's state and of tmp/service_status.json, each read as a
// read-only document: polling, the start action, holds, and the one automatic start of a
// stopped service per page life.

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
import { createDocumentStore } from "./documentStore";
import { createStateCell } from "./serial";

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

function parseStatus(answer: unknown): ServiceStatus {
  if (!isRecord(answer)) throw new Error("the service status answer is not an object");
  return answer as unknown as ServiceStatus;
}

/** Neither the service's state nor the agent's status file is written by the page. */
const readOnly = () => Promise.reject(new Error("the service status is read only"));

/** The answer of a read sent before the store was closed (or opened again). */
const ENDED = Symbol("ended session");

export function createServiceStatusStore(io: ServiceStatusIo = hostServiceStatusIo): ServiceStatusStore {
  // Each open() starts a session; answers of an ended session change nothing.
  let session = 0;
  let live = false;
  const alive = (s: number) => live && s === session;
  const ofSession =
    <T>(ask: () => Promise<T>) =>
    async (): Promise<T> => {
      const s = session;
      const answer = await ask();
      if (!alive(s)) throw ENDED;
      return answer;
    };

  // The service manager's answer and the agent's file, each a read-only document.
  const service = createDocumentStore<ServiceStatus>({ read: ofSession(() => io.status()), write: readOnly }, parseStatus);
  const file = createDocumentStore<unknown>({ read: ofSession(() => io.readStatusFile()), write: readOnly }, (raw) => raw);
  const own = createStateCell<{ starting: boolean; error: string | null }>({ starting: false, error: null });

  let state: ServiceStatusState = { status: null, statusFile: null, starting: false, error: null };
  const listeners = new Set<() => void>();
  // The agent rewrites its status file every few seconds; an answer equal to the one held
  // wakes no listener.
  const update = () => {
    const next: ServiceStatusState = {
      status: service.getState().document,
      statusFile: file.getState().document,
      ...own.get(),
    };
    const keys = Object.keys(next) as (keyof ServiceStatusState)[];
    if (keys.every((k) => sameValue(state[k], next[k]))) return;
    state = next;
    for (const listener of [...listeners]) listener();
  };
  service.subscribe(update);
  file.subscribe(update);
  own.subscribe(update);

  let autoStartDone = false;
  let holds = 0;
  let statusGeneration = 0;
  let poll: ReturnType<typeof setInterval> | undefined;
  const rereads = new Set<ReturnType<typeof setTimeout>>();

  const readStatus = () => {
    const s = session;
    service.read().then(
      (status) => {
        // Overtaken by a newer answer: that one decides.
        if (!alive(s) || service.getState().document !== status) return;
        statusGeneration++;
        considerAutoStart(status, statusGeneration);
      },
      (error) => {
        if (error !== ENDED && alive(s)) own.set({ error: errorText(error) });
      },
    );
  };

  const refresh = () => {
    readStatus();
    // A failed read keeps the file as last read.
    void file.reload();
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
    const set = (patch: Partial<{ starting: boolean; error: string | null }>) => {
      if (alive(s)) own.set(patch);
    };
    set({ starting: true, error: null });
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
      set({ error: errorText(error) });
      throw error;
    } finally {
      set({ starting: false });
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
