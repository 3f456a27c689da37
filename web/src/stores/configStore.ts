// The page's single store of config/config.json, a document store of the machine
// configuration.
//
// The document crosses the bridge as JSON text and is parsed here without loss: numbers
// stay LosslessNumber objects that are written back exactly as they were read (big
// integers, "10.0"), and object keys that look like array indices keep their place.

import { useState } from "react";
import { parse, stringify } from "lossless-json";
import { DATA_PATHS, readQuarvelJsonText, writeQuarvelJsonText } from "../lib/host";
import type { MachineConfig } from "../models/processModel";
import { createDocumentStore, useWatchedStore, viewOf, type DocumentChange } from "./documentStore";

// ---- lossless document text ----

// JavaScript objects list integer-like keys first, in numeric order. Such keys (and keys
// that already begin with the mark) carry a mark while the document is in the page.
const KEY_MARK = "\u0000";
const escapeKey = (key: string) => (/^(0|[1-9]\d*)$/.test(key) || key.startsWith(KEY_MARK) ? KEY_MARK + key : key);
const unescapeKey = (key: string) => (key.startsWith(KEY_MARK) ? key.slice(KEY_MARK.length) : key);

/** Renames the object keys in a JSON text; everything else stays as written. */
function renameKeys(text: string, rename: (key: string) => string): string {
  let out = "";
  let copied = 0;
  let i = 0;
  while (i < text.length) {
    if (text[i] !== '"') {
      i++;
      continue;
    }
    const start = i++;
    while (i < text.length && text[i] !== '"') i += text[i] === "\\" ? 2 : 1;
    const end = ++i;
    let j = end;
    while (j < text.length && (text[j] === " " || text[j] === "\t" || text[j] === "\n" || text[j] === "\r")) j++;
    if (text[j] !== ":") continue;
    let key: string;
    try {
      key = JSON.parse(text.slice(start, end)) as string;
    } catch {
      continue; // the parser reports the broken text
    }
    const renamed = rename(key);
    if (renamed === key) continue;
    out += text.slice(copied, start) + JSON.stringify(renamed);
    copied = end;
  }
  return out + text.slice(copied);
}

/** Parses the document's JSON text, keeping number texts and key order. */
export function parseConfigText(text: string): MachineConfig {
  return parse(renameKeys(text, escapeKey)) as MachineConfig;
}

/** Writes the document as JSON text, numbers read from the file exactly as they were. */
export function stringifyConfig(config: MachineConfig): string {
  const text = stringify(config);
  if (text === undefined) throw new Error("could not encode config.json");
  return renameKeys(text, unescapeKey);
}

// ---- store ----

export interface ConfigIo {
  read(): Promise<MachineConfig>;
  write(config: MachineConfig): Promise<unknown>;
}

export const hostConfigIo: ConfigIo = {
  read: async () => parseConfigText(await readQuarvelJsonText(DATA_PATHS.config)),
  write: (config) => writeQuarvelJsonText(DATA_PATHS.config, stringifyConfig(config)),
};

export interface ConfigState {
  /** The last document read or written; null until the first successful read. */
  config: MachineConfig | null;
  /** The message of the last failed read; null after a successful read or change. */
  error: string | null;
  /** True until the first read has completed or failed. */
  loading: boolean;
}

export type ConfigChange = DocumentChange<MachineConfig>;

export interface ConfigStore {
  getState(): ConfigState;
  subscribe(listener: () => void): () => void;
  reload(): Promise<void>;
  mutate(change: ConfigChange): Promise<MachineConfig>;
}

export function createConfigStore(io: ConfigIo = hostConfigIo): ConfigStore {
  const store = createDocumentStore<MachineConfig>(io, (raw) => raw as MachineConfig);
  const getState = viewOf(store.getState, ({ document, error, loading }): ConfigState => ({
    config: document,
    error,
    loading,
  }));
  return { getState, subscribe: store.subscribe, reload: store.reload, mutate: store.mutate };
}

export interface ConfigStoreView extends ConfigState {
  reload: () => Promise<void>;
  mutate: (change: ConfigChange) => Promise<MachineConfig>;
}

/**
 * The page's configuration store: reads the file once, re-reads it 80 ms after the last
 * change event for it, and applies changes one after another.
 */
export function useConfigStore(given?: ConfigStore): ConfigStoreView {
  const [store] = useState(() => given ?? createConfigStore());
  const state = useWatchedStore(store, "config");
  return { ...state, reload: store.reload, mutate: store.mutate };
}
