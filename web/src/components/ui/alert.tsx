import { CircleAlertIcon } from "lucide-react";
import type { ReactNode } from "react";
import { cn } from "./cn";

export interface ErrorAlertProps {
  /** Nothing is shown while the message is empty. */
  message: string | null | undefined;
  className?: string;
  id?: string;
}

export function ErrorAlert({ message, className, id }: ErrorAlertProps) {
  if (!message) return null;
  return (
    <div
      role="alert"
      id={id}
      data-slot="error-alert"
      className={cn(
        "flex items-start gap-2 rounded-md border border-destructive/40 bg-destructive/10 p-3",
        className,
      )}
    >
      <CircleAlertIcon aria-hidden className="mt-0.5 size-4 shrink-0 text-destructive" />
      <p className="min-w-0 break-words text-sm leading-snug text-destructive">{message}</p>
    </div>
  );
}

export interface NoticeAlertProps {
  children: ReactNode;
  className?: string;
  testId?: string;
}

export function NoticeAlert({ children, className, testId }: NoticeAlertProps) {
  return (
    <div
      role="alert"
      data-testid={testId}
      data-slot="notice-alert"
      className={cn("flex items-start gap-2 rounded-md border border-border bg-secondary/60 p-3", className)}
    >
      <CircleAlertIcon aria-hidden className="mt-0.5 size-4 shrink-0 text-accent-cyan" />
      <div className="flex min-w-0 flex-1 flex-col gap-3">{children}</div>
    </div>
  );
}
