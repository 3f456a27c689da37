// Runs of the agent's helper script: its output protocol, one run's events and outcome,
// and a run turned into success or one failure text.

import { isRecord } from "../models/record";
import { agentCliCancel, agentCliStart, errorText } from "./host";
import { listen, type UnlistenFn } from "./shell";

export const AGENT_CLI_EVENT = "quarvel://agent-cli";

export interface PairingPhrase {
  pairPhrase: string;
  pairingUrl: string;
  verificationUri: string;
  expiresIn: number;
}

export type HelperEvent =
  | { event: "phrase"; value: PairingPhrase }
  | { event: "status"; value: string }
  | { event: "authorized"; value: { siteId: string; serviceRestarted: boolean } }
  | { event: "done"; value: Record<string, unknown> }
  | { event: "error"; value: string };

export type TerminalEvent = Extract<HelperEvent, { event: "authorized" | "done" | "error" }>;

export interface HelperOutcome {
  code: number | null;
  terminal: TerminalEvent | null;
  stderr: string;
  /** The page stopped waiting (the signal fired): the run was cancelled, its end not seen. */
  stoppedWaiting?: boolean;
}

export interface HelperRun {
  id: string;
  completed: Promise<HelperOutcome>;
  cancel: () => void;
}

export interface HelperRunOptions {
  payload?: unknown;
  server?: "prod" | "dev";
  onEvent?: (event: HelperEvent) => void;
  /** Told of every output line of the run, whatever it holds. */
  onActivity?: () => void;
  /** Stops waiting for the run: cancels it and completes it at once. */
  signal?: AbortSignal;
}

export const STOPPED_WAITING = "stopped waiting for the agent helper — it printed nothing for a minute";

interface AgentCliEvent {
  run: string;
  stream: string;
  line: string | null;
  code: number | null;
}

const text = (value: unknown) => (typeof value === "string" ? value : "");

/** One standard-output line as a helper event, or undefined for anything else. */
export function parseHelperLine(line: string): HelperEvent | undefined {
  const trimmed = line.trim();
  if (!trimmed.startsWith("{")) return undefined;
  let parsed: unknown;
  try {
    parsed = JSON.parse(trimmed);
  } catch {
    return undefined;
  }
  if (!isRecord(parsed)) return undefined;
  const value = parsed.value;
  switch (parsed.event) {
    case "phrase": {
      if (!isRecord(value) || typeof value.pairPhrase !== "string" || value.pairPhrase === "") return undefined;
      return {
        event: "phrase",
        value: {
          pairPhrase: value.pairPhrase,
          pairingUrl: text(value.pairingUrl),
          verificationUri: text(value.verificationUri),
          expiresIn: typeof value.expiresIn === "number" ? value.expiresIn : 600,
        },
      };
    }
    case "status":
      return typeof value === "string" ? { event: "status", value } : undefined;
    case "authorized": {
      const record = isRecord(value) ? value : {};
      return {
        event: "authorized",
        value: { siteId: text(record.siteId), serviceRestarted: record.serviceRestarted !== false },
      };
    }
    case "done":
      return { event: "done", value: isRecord(value) ? value : {} };
    case "error":
      return { event: "error", value: typeof value === "string" ? value : "the agent helper failed" };
    default:
      return undefined;
  }
}

const isTerminal = (event: HelperEvent): event is TerminalEvent =>
  event.event === "authorized" || event.event === "done" || event.event === "error";

const asCliEvent = (payload: unknown): AgentCliEvent | undefined => {
  if (!isRecord(payload)) return undefined;
  return {
    run: text(payload.run),
    stream: text(payload.stream),
    line: typeof payload.line === "string" ? payload.line : null,
    code: typeof payload.code === "number" && Number.isInteger(payload.code) ? payload.code : null,
  };
};

/**
 * Starts one helper run. The listener is in place before the start is sent; events that
 * arrive before the run id is known are kept and handled, in order, before any later one.
 */
export async function startHelperRun(mode: string, options: HelperRunOptions = {}): Promise<HelperRun> {
  let runId: string | null = null;
  const early: unknown[] = [];
  let stderr = "";
  let terminal: TerminalEvent | null = null;
  let finished = false;
  let unlisten: UnlistenFn | undefined;
  let settle: (outcome: HelperOutcome) => void = () => undefined;
  const completed = new Promise<HelperOutcome>((resolve) => (settle = resolve));

  const handle = (payload: unknown) => {
    const event = asCliEvent(payload);
    if (finished || !event || event.run !== runId) return;
    if (event.stream !== "exit") options.onActivity?.();
    if (event.stream === "stderr") {
      stderr += `${event.line ?? ""}\n`;
    } else if (event.stream === "exit") {
      finished = true;
      unlisten?.();
      settle({ code: event.code, terminal, stderr });
    } else {
      const parsed = parseHelperLine(event.line ?? "");
      if (!parsed) return;
      if (isTerminal(parsed)) terminal = parsed;
      options.onEvent?.(parsed);
    }
  };

  unlisten = await listen<unknown>(AGENT_CLI_EVENT, (payload) => {
    if (runId === null) early.push(payload);
    else handle(payload);
  });

  try {
    runId = await agentCliStart(mode, options.payload ?? null, options.server ?? null);
  } catch (error) {
    unlisten();
    throw error;
  }
  if (typeof runId !== "string") {
    unlisten();
    throw "the host answered the helper start without a run id";
  }
  for (const payload of early.splice(0)) handle(payload);

  const id = runId;
  const cancel = () => {
    agentCliCancel(id).catch(() => undefined);
  };
  const stopWaiting = () => {
    if (finished) return;
    finished = true;
    unlisten?.();
    cancel();
    settle({ code: null, terminal, stderr, stoppedWaiting: true });
  };
  if (options.signal?.aborted) stopWaiting();
  else options.signal?.addEventListener("abort", stopWaiting, { once: true });
  return { id, completed, cancel };
}

/** The failure text of a run that ended without success and without an "error" event. */
export function failureText(outcome: HelperOutcome): string {
  const lines = outcome.stderr
    .trim()
    .split("\n")
    .filter((line) => line !== "")
    .slice(-3)
    .join("\n");
  if (lines !== "") return lines;
  return `the agent helper exited with code ${outcome.code === null ? "unknown" : outcome.code}`;
}

/** Waits for a run; resolves with its outcome on success, else fails with one text. */
export async function runHelper(mode: string, options: HelperRunOptions = {}): Promise<HelperOutcome> {
  let run: HelperRun;
  try {
    run = await startHelperRun(mode, options);
  } catch (error) {
    throw new Error(errorText(error));
  }
  const outcome = await run.completed;
  if (outcome.stoppedWaiting) throw new Error(STOPPED_WAITING);
  if (outcome.terminal?.event === "error") throw new Error(outcome.terminal.value);
  if (outcome.terminal === null || outcome.code !== 0) throw new Error(failureText(outcome));
  return outcome;
}
