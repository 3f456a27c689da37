import { useArgvFlag } from "../../lib/host";

export const RESTART_PROMPT_FLAG = "--restart-prompt";

export interface RestartPrompt {
  armed: boolean;
  dismiss: () => void;
}

/** Open when this start, or a later second start, carries the restart-prompt flag. */
export function useRestartPrompt(): RestartPrompt {
  const { armed, dismiss } = useArgvFlag(RESTART_PROMPT_FLAG);
  return { armed, dismiss };
}
