// The three-way launch-mode switch: off, always on, scheduled.

import type { KeyboardEvent } from "react";
import type { LaunchMode } from "../../models/processModel";
import { cn } from "../ui";

export interface LaunchModeOption {
  value: LaunchMode;
  label: string;
  /** Indicator colour while the option is selected. */
  indicator: string;
  /** Text colour while the option is selected. */
  selectedText: string;
}

export const LAUNCH_MODE_OPTIONS: readonly LaunchModeOption[] = [
  { value: "off", label: "off", indicator: "bg-muted", selectedText: "text-foreground" },
  { value: "always", label: "always on", indicator: "bg-success-solid", selectedText: "text-success-solid-foreground" },
  { value: "scheduled", label: "scheduled", indicator: "bg-info-solid", selectedText: "text-info-solid-foreground" },
];

export interface LaunchModeSwitchProps {
  value: LaunchMode;
  onChange: (mode: LaunchMode) => void;
  /** Id of the element that names the group. */
  labelledBy?: string;
  className?: string;
}

export function LaunchModeSwitch({ value, onChange, labelledBy, className }: LaunchModeSwitchProps) {
  const index = Math.max(
    0,
    LAUNCH_MODE_OPTIONS.findIndex((o) => o.value === value),
  );
  const selected = LAUNCH_MODE_OPTIONS[index];

  const choose = (mode: LaunchMode) => {
    if (mode !== value) onChange(mode);
  };

  // Arrow keys only move the focus; Space or Enter (the button's click) chooses. Choosing on
  // every arrow would write each mode passed on the way.
  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    const step = event.key === "ArrowRight" || event.key === "ArrowDown" ? 1 : event.key === "ArrowLeft" || event.key === "ArrowUp" ? -1 : 0;
    if (!step) return;
    event.preventDefault();
    const buttons = Array.from(event.currentTarget.querySelectorAll<HTMLButtonElement>("[role=radio]"));
    const at = buttons.findIndex((button) => button === document.activeElement);
    const from = at < 0 ? index : at;
    buttons[(from + step + buttons.length) % buttons.length]?.focus();
  };

  return (
    <div
      role="radiogroup"
      aria-labelledby={labelledBy}
      data-testid="launch-mode"
      className={cn("relative grid h-8 grid-cols-3 bg-card", className)}
      onKeyDown={onKeyDown}
    >
      <div
        aria-hidden
        data-testid="launch-mode-indicator"
        data-value={selected.value}
        className={cn(
          "absolute inset-y-0 left-0 w-1/3 transition-[transform,background-color] duration-200 ease-out motion-reduce:transition-none",
          selected.indicator,
        )}
        style={{ transform: `translateX(${index * 100}%)` }}
      />
      {LAUNCH_MODE_OPTIONS.map((option) => {
        const checked = option.value === value;
        return (
          <button
            key={option.value}
            type="button"
            role="radio"
            aria-checked={checked}
            tabIndex={checked ? 0 : -1}
            data-testid={`launch-mode-${option.value}`}
            onClick={() => choose(option.value)}
            className={cn(
              "relative z-10 cursor-pointer whitespace-nowrap px-2 text-xs font-medium outline-none transition-colors duration-200 motion-reduce:transition-none",
              "focus-visible:ring-1 focus-visible:ring-inset focus-visible:ring-ring/50",
              checked ? option.selectedText : "text-muted-foreground",
            )}
          >
            {option.label}
          </button>
        );
      })}
    </div>
  );
}
