import { CopyIcon, MinusIcon, SquareIcon, XIcon } from "lucide-react";
import { useEffect, useState, type ReactNode } from "react";
import { currentWindow } from "../../lib/shell";
import { cn } from "../ui/cn";

const ignore = () => undefined;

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

/** Minimise, maximise or restore, and close, for the frameless window. */
export function WindowControls({ className }: { className?: string }) {
  const [maximized, setMaximized] = useState(false);

  useEffect(() => {
    let gone = false;
    const read = () =>
      currentWindow.isMaximized().then((value) => {
        if (!gone) setMaximized(value === true);
      }, ignore);
    void read();
    window.addEventListener("resize", read);
    return () => {
      gone = true;
      window.removeEventListener("resize", read);
    };
  }, []);

  return (
    <div className={cn("flex h-full items-stretch", className)}>
      <ControlButton label="minimise" onClick={() => void currentWindow.minimize().catch(ignore)}>
        <MinusIcon className="size-4" />
      </ControlButton>
      <ControlButton
        label={maximized ? "restore" : "maximise"}
        data-testid="window-maximize"
        data-maximized={maximized ? "" : undefined}
        onClick={() => void currentWindow.toggleMaximize().catch(ignore)}
      >
        {maximized ? <CopyIcon className="size-3.5 -scale-x-100" /> : <SquareIcon className="size-3.5" />}
      </ControlButton>
      <ControlButton
        label="close"
        className="hover:bg-destructive hover:text-danger-solid-foreground"
        onClick={() => void currentWindow.close().catch(ignore)}
      >
        <XIcon className="size-4" />
      </ControlButton>
    </div>
  );
}
