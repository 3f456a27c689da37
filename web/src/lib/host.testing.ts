// A stand-in for the desktop host's injected bridge, for the page's unit tests.

import { vi } from "vitest";
import type { QuarvelIpc, ShellEvent } from "./shell";

type InvokeOptions = { body?: Uint8Array | ArrayBuffer; raw?: boolean; rawArgs?: boolean };

export interface CallRecord {
  cmd: string;
  /** The argument object (parsed when it was sent as JSON text). */
  args: Record<string, unknown>;
  /** The argument object's JSON text when it was sent as text. */
  argsText?: string;
  options?: InvokeOptions;
}

/** A command handler; a thrown value becomes the call's failure. */
export type Handler = (args: Record<string, unknown>, call: CallRecord) => unknown;

/** A result already written as JSON text (answered as is to a raw call). */
export class JsonText {
  constructor(readonly text: string) {}
}

export class FakeHost implements QuarvelIpc {
  calls: CallRecord[] = [];
  failListen = false;
  private handlers = new Map<string, Handler>();
  private callbacks = new Map<number, (message: ShellEvent) => void>();
  private listeners = new Map<number, { event: string; handler: number }>();
  private nextId = 1;

  /** Answers `cmd` with `handler`; commands without a handler fail with a not-found text. */
  on(cmd: string, handler: Handler): this {
    this.handlers.set(cmd, handler);
    return this;
  }

  invoke = vi.fn(async (cmd: string, args?: Record<string, unknown> | string, options?: InvokeOptions) => {
    const argsText = options?.rawArgs ? String(args) : undefined;
    const parsed = argsText !== undefined ? JSON.parse(argsText) : (args ?? {});
    const call: CallRecord = { cmd, args: parsed as Record<string, unknown>, argsText, options };
    this.calls.push(call);

    if (cmd === "plugin:event|listen") {
      if (this.failListen) throw "listening is not allowed";
      const id = this.nextId++;
      this.listeners.set(id, { event: String(call.args.event), handler: Number(call.args.handler) });
      return id;
    }
    if (cmd === "plugin:event|unlisten") {
      this.listeners.delete(Number(call.args.eventId));
      return null;
    }

    const handler = this.handlers.get(cmd);
    if (!handler) throw `command ${cmd} not found`;
    const result = await handler(call.args, call);
    if (!options?.raw) return result instanceof JsonText ? JSON.parse(result.text) : (result ?? null);
    return result instanceof JsonText ? result.text : JSON.stringify(result ?? null);
  });

  transformCallback = vi.fn((fn: (message: ShellEvent) => void) => {
    const id = this.nextId++;
    this.callbacks.set(id, fn);
    return id;
  });

  unregisterCallback = vi.fn((id: number) => {
    this.callbacks.delete(id);
  });

  /** Sends an event to every listener registered for it. */
  emit(event: string, payload: unknown): void {
    for (const [id, listener] of this.listeners) {
      if (listener.event === event) this.callbacks.get(listener.handler)?.({ event, id, payload });
    }
  }

  listenerCount(event: string): number {
    return [...this.listeners.values()].filter((l) => l.event === event).length;
  }

  callsOf(cmd: string): CallRecord[] {
    return this.calls.filter((c) => c.cmd === cmd);
  }
}

/** Installs a fresh fake host as the page's bridge. */
export function installFakeHost(): FakeHost {
  const fake = new FakeHost();
  window.__QUARVEL_IPC__ = fake;
  return fake;
}

export function removeFakeHost(): void {
  delete window.__QUARVEL_IPC__;
}

/** Lets pending promise callbacks run. */
export async function flushPromises(rounds = 5): Promise<void> {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
}
