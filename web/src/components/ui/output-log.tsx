import { useLayoutEffect, useRef } from "react";
import { cn } from "./cn";

export interface OutputLogProps {
  text: string;
  className?: string;
  testId?: string;
}

/**
 * A program's output as it printed it: line breaks kept, a bounded height with its own
 * scroll, and the last lines in view (where a traceback names the failure).
 */
export function OutputLog({ text, className, testId }: OutputLogProps) {
  const box = useRef<HTMLPreElement>(null);
  useLayoutEffect(() => {
    const element = box.current;
    if (element) element.scrollTop = element.scrollHeight;
  }, [text]);
  return (
    <pre
      ref={box}
      data-testid={testId}
      tabIndex={0}
      className={cn(
        "max-h-40 overflow-auto whitespace-pre-wrap break-words font-mono text-xs text-muted-foreground",
        className,
      )}
    >
      {text}
    </pre>
  );
}
