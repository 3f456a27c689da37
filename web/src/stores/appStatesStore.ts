// The page's single store of tmp/app_states.json. Changes read the file afresh, apply a
// pure change to the parsed map and write the whole map back, one at a time.

import { useEffect, useState, useSyncExternalStore } from "react";
import { DATA_PATHS, errorText, readQuarvelJson, useFileChanged, writeQuarvelJson } from "../lib/host";
import {
  firstPid,
  isActiveStatus,
  markEntry,
  parseAppStates,
  statusOf,
  type AppStates,
} from "../models/appStateModel";
import type { LaunchMode } from "../models/processModel";
import { createLatestGuard, createSerialQueue, createStateCell } from "./serial";

export interface AppStatesIo {
  read(): Promise<unknown>;
  write(states: AppStates): Promise<unknown>;
}

export const hostAppStatesIo: AppStatesIo = {
  read: () => readQuarvelJson(DATA_PATHS.appStates),
  write: (states) => writeQuarvelJson(DATA_PATHS.appStates, states),
};

export interface AppStatesState {
  /** The last map read or written; empty at start. */
  states: AppStates;
  /** The message of the last failed reload; shown nowhere. */
  error: string | null;
}

export type AppStatesChange = (states: AppStates) => AppStates;

export interface AppStatesStore {
  getState(): AppStatesState;
  subscribe(listener: () => void): () => void;
  reload(): Promise<void>;
  read(): Promise<AppStates>;
  mutate(change: AppStatesChange): Promise<AppStates>;
}

export function createAppStatesStore(io: AppStatesIo = hostAppStatesIo): AppStatesStore {
  const cell = createStateCell<AppStatesState>({ states: {}, error: null });
  const enqueue = createSerialQueue();
  const begin = createLatestGuard();

  async function read(): Promise<AppStates> {
    const lands = begin();
    const states = parseAppStates(await io.read());
    if (lands()) cell.set({ states, error: null });
    return states;
  }

  async function reload(): Promise<void> {
    const lands = begin();
    try {
      const states = parseAppStates(await io.read());
      if (lands()) cell.set({ states, error: null });
    } catch (error) {
      if (lands()) cell.set({ error: errorText(error) });
    }
  }

  function mutate(change: AppStatesChange): Promise<AppStates> {
    return enqueue(async () => {
      const next = change(parseAppStates(await io.read()));
      const lands = begin();
      await io.write(next);
      // Not when a read begun after this write has already landed.
      if (lands()) cell.set({ states: next, error: null });
      return next;
    });
  }

  return { getState: cell.get, subscribe: cell.subscribe, reload, read, mutate };
}

export interface AppStatesStoreView extends AppStatesState {
  reload: () => Promise<void>;
  read: () => Promise<AppStates>;
  mutate: (change: AppStatesChange) => Promise<AppStates>;
}

/** The page's run-state store: reads once, re-reads 80 ms after the last change event. */
export function useAppStatesStore(given?: AppStatesStore): AppStatesStoreView {
  const [store] = useState(() => given ?? createAppStatesStore());
  const state = useSyncExternalStore(store.subscribe, store.getState);

  useEffect(() => {
    void store.reload();
  }, [store]);
  useFileChanged("app_states", store.reload);

  return { ...state, reload: store.reload, read: store.read, mutate: store.mutate };
}

/**
 * Marks a process that is not active as queued (or inactive for "off") after its launch
 * mode changed. `states` is the store's present map; the write's failure is ignored.
 */
export async function markLaunchModeChange(
  states: AppStates,
  processId: string,
  mode: LaunchMode,
  mutate: (change: AppStatesChange) => Promise<unknown>,
): Promise<void> {
  const pid = firstPid(states, processId);
  if (pid === undefined) return;
  const status = statusOf(states, processId);
  if (isActiveStatus(status)) return;
  const target = mode === "off" ? "INACTIVE" : "QUEUED";
  if (status === target) return;
  try {
    await mutate((fresh) => markEntry(fresh, pid, processId, target));
  } catch {
    // Nothing is shown and nothing is retried.
  }
}
