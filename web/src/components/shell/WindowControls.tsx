import { CopyIcon, MinusIcon, SquareIcon, XIcon } from "lucide-react";
import type { ReactNode } from "react";
import { cn } from "../ui/cn";

function ControlButton({
  label,
  onClick,
  className,
  children,
  ...rest
}: {
  label: string;
  onClick: () => void;
  className?: string;
  children: ReactNode;
  "data-testid"?: string;
  "data-maximized"?: string;
}) {
  return (
    <button
      type="button"
      aria-label={label}
      onClick={onClick}
      className={cn(
        "flex h-full w-[46px] items-center justify-center text-muted-foreground transition-colors hover:bg-accent hover:text-foreground",
        className,
      )}
      {...rest}
    >
      {children}
    </button>
  );
}

export interface WindowControlsProps {
  maximized: boolean;
  onMinimise: () => void;
  onToggleMaximise: () => void;
  onClose: () => void;
  className?: string;
}

/** Minimise, maximise or restore, and close, for the frameless window. */
export function WindowControls({ maximized, onMinimise, onToggleMaximise, onClose, className }: WindowControlsProps) {
  return (
    <div className={cn("flex h-full items-stretch", className)}>
      <ControlButton label="minimise" onClick={onMinimise}>
        <MinusIcon className="size-4" />
      </ControlButton>
      <ControlButton
        label={maximized ? "restore" : "maximise"}
        data-testid="window-maximize"
        data-maximized={maximized ? "" : undefined}
        onClick={onToggleMaximise}
      >
        {maximized ? <CopyIcon className="size-3.5 -scale-x-100" /> : <SquareIcon className="size-3.5" />}
      </ControlButton>
      <ControlButton
        label="close"
        className="hover:bg-destructive hover:text-danger-solid-foreground"
        onClick={onClose}
      >
        <XIcon className="size-4" />
      </ControlButton>
    </div>
  );
}
