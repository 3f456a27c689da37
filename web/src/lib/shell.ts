// The page's only way to the desktop host. The host injects `window.__QUARVEL_IPC__`
// into the console page when the document is created; nothing else in the page
// touches that global.

import { DRAG_REGION_ATTRIBUTE } from "../models/dragRegion";

/** An event as the host hands it to a registered callback. */
export interface ShellEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

/** The object the host injects into the console page. */
export interface QuarvelIpc {
  /**
   * Resolves with the command's JSON result; rejects with the host's plain message text.
   * `raw`: resolve with the result's JSON text instead. `rawArgs`: `args` is already the
   * argument object's JSON text.
   */
  invoke(
    cmd: string,
    args?: Record<string, unknown> | string,
    options?: { body?: Uint8Array | ArrayBuffer; raw?: boolean; rawArgs?: boolean },
  ): Promise<unknown>;
  /** Registers a function the host can call with an event; returns its id. */
  transformCallback(fn: (message: ShellEvent) => void): number;
  unregisterCallback(id: number): void;
}

declare global {
  interface Window {
    __QUARVEL_IPC__?: QuarvelIpc;
  }
}

export const HOST_UNAVAILABLE = "the quarvel host is not available";

/** The window the console lives in. */
export const MAIN_WINDOW = "main";

// Looked up on every call so that tests (and a late injection) can swap it.
function host(): QuarvelIpc {
  const ipc = typeof window === "undefined" ? undefined : window.__QUARVEL_IPC__;
  if (!ipc) throw HOST_UNAVAILABLE;
  return ipc;
}

/**
 * Calls a host command. Resolves with its result; rejects with the host's message
 * text (a string), or with HOST_UNAVAILABLE outside the desktop program.
 */
export async function invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  return (await host().invoke(cmd, args ?? {})) as T;
}

/** Like `invoke`, but resolves with the result's JSON text exactly as the host sent it. */
export async function invokeRaw(cmd: string, args?: Record<string, unknown>): Promise<string> {
  return String(await host().invoke(cmd, args ?? {}, { raw: true }));
}

/** Calls a host command with an argument object the caller has already written as JSON text. */
export async function invokeWithJsonArgs<T>(cmd: string, argsJson: string): Promise<T> {
  return (await host().invoke(cmd, argsJson, { rawArgs: true })) as T;
}

/** Calls a host command whose whole request body is raw bytes. */
export async function invokeWithBody<T>(cmd: string, bytes: Uint8Array | ArrayBuffer): Promise<T> {
  return (await host().invoke(cmd, undefined, { body: bytes })) as T;
}

export type EventHandler<T> = (payload: T, event: ShellEvent<T>) => void;
export type UnlistenFn = () => void;

/**
 * Subscribes to a host event. Resolves once the host has registered the listener;
 * the returned function stops delivery at once, then unlistens and frees the callback.
 */
export async function listen<T>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  const ipc = host();
  let active = true;
  const callbackId = ipc.transformCallback((message) => {
    if (active) handler(message.payload as T, message as ShellEvent<T>);
  });

  let eventId: number;
  try {
    eventId = (await ipc.invoke("plugin:event|listen", { event, handler: callbackId })) as number;
  } catch (error) {
    active = false;
    ipc.unregisterCallback(callbackId);
    throw error;
  }

  return () => {
    if (!active) return;
    active = false;
    // The callback stays registered until the host has dropped the listener, so an
    // event already on its way finds it (and is ignored).
    ipc
      .invoke("plugin:event|unlisten", { event, eventId })
      .catch(() => undefined)
      .finally(() => ipc.unregisterCallback(callbackId));
  };
}

/** One host listener for an event, and the page's handlers it fans out to. */
interface SharedListener {
  handlers: Set<(payload: unknown, event: ShellEvent) => void>;
  ready: Promise<UnlistenFn>;
}

// Per host object, so that a swapped host (tests, a late injection) gets listeners of its own.
const sharedListeners = new WeakMap<QuarvelIpc, Map<string, SharedListener>>();

/**
 * Like `listen`, but every subscriber of `event` shares one host listener: the host sends each
 * event once, however many parts of the page follow it. The host listener ends with its last
 * subscriber; a failed listen is tried again by the next subscriber.
 */
export async function listenShared<T>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  const ipc = host();
  let byEvent = sharedListeners.get(ipc);
  if (!byEvent) {
    byEvent = new Map();
    sharedListeners.set(ipc, byEvent);
  }
  let shared = byEvent.get(event);
  if (!shared) {
    const handlers: SharedListener["handlers"] = new Set();
    const created: SharedListener = {
      handlers,
      ready: listen(event, (payload, message) => {
        for (const each of [...handlers]) {
          if (!handlers.has(each)) continue;
          // A failing handler leaves the others theirs; its error surfaces as it did alone.
          try {
            each(payload, message);
          } catch (error) {
            if (typeof reportError === "function") reportError(error);
            else
              queueMicrotask(() => {
                throw error;
              });
          }
        }
      }),
    };
    created.ready.catch(() => {
      if (byEvent.get(event) === created) byEvent.delete(event);
    });
    byEvent.set(event, created);
    shared = created;
  }
  const mine = (payload: unknown, message: ShellEvent) => handler(payload as T, message as ShellEvent<T>);
  shared.handlers.add(mine);
  try {
    await shared.ready;
  } catch (error) {
    shared.handlers.delete(mine);
    throw error;
  }
  const joined = shared;
  let active = true;
  return () => {
    if (!active) return;
    active = false;
    joined.handlers.delete(mine);
    if (joined.handlers.size > 0 || byEvent.get(event) !== joined) return;
    byEvent.delete(event);
    joined.ready.then((stop) => stop(), () => undefined);
  };
}

// ---- window ----

function windowHelpers(label: string) {
  return {
    label,
    close: () => invoke<void>("plugin:window|close", { label }),
    minimize: () => invoke<void>("plugin:window|minimize", { label }),
    toggleMaximize: () => invoke<void>("plugin:window|toggle_maximize", { label }),
    isMaximized: () => invoke<boolean>("plugin:window|is_maximized", { label }),
    startDragging: () => invoke<void>("plugin:window|start_dragging", { label }),
  };
}

export const currentWindow = windowHelpers(MAIN_WINDOW);

export { DRAG_REGION_ATTRIBUTE };

/**
 * Makes presses with the primary button on a drag region move the window, and a double
 * click there toggle maximise. Returns the function that removes the listener.
 */
export function installDragRegions(doc: Document = document): () => void {
  const onMouseDown = (event: MouseEvent) => {
    if (event.button !== 0) return;
    const target = event.target;
    if (!(target instanceof Element) || !target.hasAttribute(DRAG_REGION_ATTRIBUTE)) return;
    const cmd = event.detail === 2 ? "plugin:window|internal_toggle_maximize" : "plugin:window|start_dragging";
    invoke<void>(cmd, { label: MAIN_WINDOW }).catch(() => undefined);
  };
  doc.addEventListener("mousedown", onMouseDown);
  return () => doc.removeEventListener("mousedown", onMouseDown);
}

// ---- file dialog ----

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  title?: string;
  filters?: DialogFilter[];
  defaultPath?: string;
  multiple?: boolean;
  directory?: boolean;
}

/** null when the user cancels; a list of paths when `multiple` is set. */
export type OpenDialogResult = null | string | string[];

export function openDialog(options: OpenDialogOptions = {}): Promise<OpenDialogResult> {
  return invoke<OpenDialogResult>("plugin:dialog|open", { options });
}

// ---- file system ----

export interface DirEntry {
  name: string;
  isDirectory: boolean;
  isFile: boolean;
  isSymlink: boolean;
}

export interface FileInfo {
  isFile: boolean;
  isDirectory: boolean;
  isSymlink: boolean;
  size: number;
  /** Milliseconds since the Unix epoch, or null when the platform cannot tell. */
  mtime: number | null;
}

export function fsExists(path: string): Promise<boolean> {
  return invoke<boolean>("plugin:fs|exists", { path });
}

export function fsReadDir(path: string): Promise<DirEntry[]> {
  return invoke<DirEntry[]>("plugin:fs|read_dir", { path });
}

export function fsStat(path: string): Promise<FileInfo> {
  return invoke<FileInfo>("plugin:fs|stat", { path });
}

// ---- folders ----

/** The shell's number for the user's local application-data folder. */
export const LOCAL_DATA_DIRECTORY = 5;

/** The user's local application-data folder (not the program's own folder inside it). */
export function localDataDir(): Promise<string> {
  return invoke<string>("plugin:path|resolve_directory", { directory: LOCAL_DATA_DIRECTORY });
}

// ---- file drops on the window ----

export interface DropPosition {
  x: number;
  y: number;
}

export const DRAG_ENTER = "shell://drag-enter";
export const DRAG_OVER = "shell://drag-over";
export const DRAG_DROP = "shell://drag-drop";
export const DRAG_LEAVE = "shell://drag-leave";

export interface DragEnterPayload {
  paths: string[];
  position: DropPosition;
}

export interface DragOverPayload {
  position: DropPosition;
}

export interface DragDropPayload {
  paths: string[];
  position: DropPosition;
}

export type DragLeavePayload = Record<string, never>;
