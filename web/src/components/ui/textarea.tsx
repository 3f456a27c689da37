import { forwardRef, type ComponentPropsWithoutRef } from "react";
import TextareaAutosize from "react-textarea-autosize";
import { cn } from "./cn";
import { fieldClasses } from "./input";

export type TextareaProps = ComponentPropsWithoutRef<typeof TextareaAutosize>;

/** A multi-line field that grows with its content (never below 64 px). */
export const Textarea = forwardRef<HTMLTextAreaElement, TextareaProps>(({ className, ...props }, ref) => (
  <TextareaAutosize
    ref={ref}
    data-slot="textarea"
    className={cn(fieldClasses, "flex min-h-16 resize-none py-2", className)}
    {...props}
  />
));
Textarea.displayName = "Textarea";
