import { useArgvFlag } from "../lib/host";

export const RESTART_PROMPT_FLAG = "--restart-prompt";

export interface RestartPrompt {
  armed: boolean;
  dismiss: () => void;
}

/**
 * Open when this start, or a later second start, carries the restart-prompt flag; each
 * request opens it once (a reload does not bring back an answered or open prompt).
 */
export function useRestartPrompt(): RestartPrompt {
  const { armed, dismiss } = useArgvFlag(RESTART_PROMPT_FLAG, { once: true });
  return { armed, dismiss };
}
