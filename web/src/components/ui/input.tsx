import { forwardRef, type InputHTMLAttributes } from "react";
import { cn } from "./cn";

/** Classes shared by the one-line and the multi-line field. */
export const fieldClasses = cn(
  "w-full min-w-0 select-text rounded-md border border-input bg-transparent px-3 text-base shadow-xs outline-none transition-[color,box-shadow] md:text-sm",
  "placeholder:text-muted-foreground selection:bg-selection selection:text-selection-foreground dark:bg-input/30",
  "focus-visible:border-ring focus-visible:ring-[3px] focus-visible:ring-ring/50",
  "aria-[invalid=true]:border-destructive aria-[invalid=true]:ring-[3px] aria-[invalid=true]:ring-destructive/20 dark:aria-[invalid=true]:ring-destructive/40",
  "disabled:cursor-not-allowed disabled:opacity-50",
);

export const Input = forwardRef<HTMLInputElement, InputHTMLAttributes<HTMLInputElement>>(
  ({ className, type, ...props }, ref) => (
    <input
      ref={ref}
      type={type}
      data-slot="input"
      className={cn(
        fieldClasses,
        "flex h-9 py-1",
        "file:inline-flex file:h-7 file:border-0 file:bg-transparent file:text-sm file:font-medium file:text-foreground",
        className,
      )}
      {...props}
    />
  ),
);
Input.displayName = "Input";
