// The restart prompt's countdown, as pure values.

export interface Countdown {
  /** Whole seconds left, at least 0. */
  remaining: number;
  paused: boolean;
}

export const RESTART_COUNTDOWN_SECONDS = 120;

export function newCountdown(seconds = RESTART_COUNTDOWN_SECONDS): Countdown {
  const whole = Math.floor(seconds);
  return { remaining: Number.isFinite(whole) && whole > 0 ? whole : 0, paused: false };
}

export function tickCountdown(countdown: Countdown): Countdown {
  if (countdown.paused || countdown.remaining <= 0) return countdown;
  return { ...countdown, remaining: countdown.remaining - 1 };
}

export function togglePause(countdown: Countdown): Countdown {
  return { ...countdown, paused: !countdown.paused };
}

export function isExpired(countdown: Countdown): boolean {
  return countdown.remaining <= 0;
}

/** "2:00", "1:05", "0:09", "0:00". */
export function formatRemaining(seconds: number): string {
  const whole = Math.max(0, Math.floor(seconds));
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, "0")}`;
}
