// The page's store of one agent file: every change reads the file afresh, applies a pure
// change and writes the whole document back; changes run one at a time, and a read or
// write that was overtaken by a newer one lands nothing.

import { useEffect, useSyncExternalStore } from "react";
import { errorText, useFileChanged, type WatchedFile } from "../lib/host";
import { createLatestGuard, createSerialQueue, createStateCell } from "./serial";

export interface DocumentIo<D> {
  read(): Promise<unknown>;
  write(document: D): Promise<unknown>;
}

export interface DocumentState<D> {
  /** The last document read or written; null until the first successful read. */
  document: D | null;
  /** The message of the last failed reload; null after a successful read or change. */
  error: string | null;
  /** True until the first reload has completed or failed. */
  loading: boolean;
}

export type DocumentChange<D> = (document: D) => D;

export interface DocumentStore<D> {
  getState(): DocumentState<D>;
  subscribe(listener: () => void): () => void;
  /** Reads the file; a failure is kept in `error`. */
  reload(): Promise<void>;
  /** Reads the file; a failure rejects and changes nothing. */
  read(): Promise<D>;
  /** Reads the file afresh, applies `change` and writes the result; rejects on failure. */
  mutate(change: DocumentChange<D>): Promise<D>;
}

/** `parse` turns what `io.read` resolves with into the document, or throws. */
export function createDocumentStore<D>(io: DocumentIo<D>, parse: (raw: unknown) => D): DocumentStore<D> {
  const cell = createStateCell<DocumentState<D>>({ document: null, error: null, loading: true });
  const enqueue = createSerialQueue();
  const begin = createLatestGuard();

  async function read(): Promise<D> {
    const lands = begin();
    const document = parse(await io.read());
    if (lands()) cell.set({ document, error: null, loading: false });
    return document;
  }

  async function reload(): Promise<void> {
    const lands = begin();
    try {
      const document = parse(await io.read());
      if (lands()) cell.set({ document, error: null, loading: false });
    } catch (error) {
      if (lands()) cell.set({ error: errorText(error), loading: false });
    }
  }

  function mutate(change: DocumentChange<D>): Promise<D> {
    return enqueue(async () => {
      const next = change(parse(await io.read()));
      const lands = begin();
      await io.write(next);
      // Not when a read begun after this write has already landed.
      if (lands()) cell.set({ document: next, error: null, loading: false });
      return next;
    });
  }

  return { getState: cell.get, subscribe: cell.subscribe, reload, read, mutate };
}

/** A view of a store's state that keeps its identity while the state does. */
export function viewOf<S, V>(getState: () => S, view: (state: S) => V): () => V {
  let from: S | undefined;
  let shown: V | undefined;
  return () => {
    const state = getState();
    if (from !== state || shown === undefined) {
      from = state;
      shown = view(state);
    }
    return shown;
  };
}

export interface WatchedStore<S> {
  getState(): S;
  subscribe(listener: () => void): () => void;
  reload(): Promise<void>;
}

/** Follows `store`: reads the file once, and again 80 ms after the last change event for it. */
export function useWatchedStore<S>(store: WatchedStore<S>, file: WatchedFile): S {
  const state = useSyncExternalStore(store.subscribe, store.getState);
  useEffect(() => {
    void store.reload();
  }, [store]);
  useFileChanged(file, store.reload);
  return state;
}
