// Runs one agent helper mode through the host and settles with its outcome: success, or one
// failure text. The output is read only for its terminal events and standard error.

import { agentCliStart, errorText } from "../../lib/host";
import { listen, type UnlistenFn } from "../../lib/shell";

export const AGENT_CLI_EVENT = "quarvel://agent-cli";

interface AgentCliEvent {
  run: string;
  stream: string;
  line: string | null;
  code: number | null;
}

type Terminal = { event: "authorized" | "done" } | { event: "error"; value: string };

function terminalOf(line: string): Terminal | null {
  const text = line.trim();
  if (!text.startsWith("{")) return null;
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return null;
  }
  if (typeof parsed !== "object" || parsed === null || Array.isArray(parsed)) return null;
  const { event, value } = parsed as { event?: unknown; value?: unknown };
  if (event === "authorized" || event === "done") return { event };
  if (event === "error") return { event, value: typeof value === "string" ? value : "the agent helper failed" };
  return null;
}

function exitFailureText(stderr: string, code: number | null): string {
  const lines = stderr
    .trim()
    .split("\n")
    .filter((piece) => piece !== "")
    .slice(-3)
    .join("\n");
  return lines || `the agent helper exited with code ${code ?? "unknown"}`;
}

/** Resolves when the run succeeds; rejects with an Error carrying the failure text. */
export async function runHelperMode(mode: string): Promise<void> {
  let runId: string | null = null;
  const early: AgentCliEvent[] = [];
  let settle!: (failure: string | null) => void;
  const finished = new Promise<string | null>((resolve) => (settle = resolve));
  let terminal: Terminal | null = null;
  let stderr = "";
  let unlisten: UnlistenFn | undefined;

  const handle = (payload: AgentCliEvent) => {
    if (payload?.run !== runId) return;
    if (payload.stream === "stderr") {
      stderr += `${payload.line ?? ""}\n`;
    } else if (payload.stream === "exit") {
      unlisten?.();
      if (terminal?.event === "error") settle(terminal.value);
      else if (terminal === null || payload.code !== 0) settle(exitFailureText(stderr, payload.code ?? null));
      else settle(null);
    } else {
      terminal = terminalOf(payload.line ?? "") ?? terminal;
    }
  };

  // The listener is in place before the run starts, so no line of it is missed.
  unlisten = await listen<AgentCliEvent>(AGENT_CLI_EVENT, (payload) => {
    if (runId === null) early.push(payload);
    else handle(payload);
  });
  try {
    runId = await agentCliStart(mode);
  } catch (error) {
    unlisten();
    throw new Error(errorText(error));
  }
  for (const payload of early.splice(0)) handle(payload);

  const failure = await finished;
  if (failure !== null) throw new Error(failure);
}

