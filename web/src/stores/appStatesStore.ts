// The page's single store of tmp/app_states.json, a document store of the run-state map.

import { useState } from "react";
import { DATA_PATHS, readQuarvelJson, writeQuarvelJson } from "../lib/host";
import {
  firstPid,
  isActiveStatus,
  markEntry,
  parseAppStates,
  statusOf,
  type AppStates,
} from "../models/appStateModel";
import type { LaunchMode } from "../models/processModel";
import { createDocumentStore, useWatchedStore, viewOf, type DocumentChange } from "./documentStore";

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

export type AppStatesChange = DocumentChange<AppStates>;

export interface AppStatesStore {
  getState(): AppStatesState;
  subscribe(listener: () => void): () => void;
  reload(): Promise<void>;
  read(): Promise<AppStates>;
  mutate(change: AppStatesChange): Promise<AppStates>;
}

export function createAppStatesStore(io: AppStatesIo = hostAppStatesIo): AppStatesStore {
  const none: AppStates = {};
  const store = createDocumentStore<AppStates>(io, parseAppStates);
  const getState = viewOf(store.getState, ({ document, error }): AppStatesState => ({
    states: document ?? none,
    error,
  }));
  return { getState, subscribe: store.subscribe, reload: store.reload, read: store.read, mutate: store.mutate };
}

export interface AppStatesStoreView extends AppStatesState {
  reload: () => Promise<void>;
  read: () => Promise<AppStates>;
  mutate: (change: AppStatesChange) => Promise<AppStates>;
}

/** The page's run-state store: reads once, re-reads 80 ms after the last change event. */
export function useAppStatesStore(given?: AppStatesStore): AppStatesStoreView {
  const [store] = useState(() => given ?? createAppStatesStore());
  const state = useWatchedStore(store, "app_states");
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
