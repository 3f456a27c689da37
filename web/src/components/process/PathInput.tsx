// A text field for paths: while it is not being edited, a value too long for the field is shown
// shortened in its middle, and the full value is a tooltip.

import {
  forwardRef,
  useCallback,
  useEffect,
  useLayoutEffect,
  useRef,
  useState,
  type CSSProperties,
  type FocusEvent,
  type InputHTMLAttributes,
} from "react";
import { cn, Input, Tooltip, TooltipContent, TooltipTrigger } from "../ui";
import { useComposedRefs } from "../ui/compose-refs";
import { middleEllipsis } from "../../models/middleEllipsis";

export interface PathInputProps extends Omit<InputHTMLAttributes<HTMLInputElement>, "value"> {
  value: string;
  /** Classes of the wrapper around the field (its place in a row). */
  wrapperClassName?: string;
}

interface Shortened {
  text: string;
  style: CSSProperties;
}

function px(value: string): number {
  const n = parseFloat(value);
  return Number.isFinite(n) ? n : 0;
}

function fontOf(style: CSSStyleDeclaration): string {
  return style.font || [style.fontStyle, style.fontWeight, style.fontSize, style.fontFamily].filter(Boolean).join(" ");
}

/** A width measure in the field's font, or null when the engine gives no drawing context. */
function textMeasure(font: string): ((text: string) => number) | null {
  const context = document.createElement("canvas").getContext("2d");
  if (!context) return null;
  context.font = font;
  return (text) => context.measureText(text).width;
}

/** The value shortened to fit the field, or null when it fits or cannot be measured. */
function shorten(input: HTMLInputElement, value: string): Shortened | null {
  const style = getComputedStyle(input);
  const left = px(style.paddingLeft);
  const right = px(style.paddingRight);
  const room = input.clientWidth - left - right;
  if (!(room > 0)) return null;
  const font = fontOf(style);
  const measure = textMeasure(font);
  if (!measure) return null;
  const text = middleEllipsis(value, (candidate) => measure(candidate) <= room);
  if (text === value) return null;
  return {
    text,
    style: {
      left: input.clientLeft + left,
      right: input.offsetWidth - input.clientLeft - input.clientWidth + right,
      font: font || undefined,
      letterSpacing: style.letterSpacing || undefined,
    },
  };
}

export const PathInput = forwardRef<HTMLInputElement, PathInputProps>(
  ({ value, className, wrapperClassName, onFocus, onBlur, ...props }, ref) => {
    const own = useRef<HTMLInputElement | null>(null);
    const composed = useComposedRefs(ref, own);
    const [focused, setFocused] = useState(false);
    const [shortened, setShortened] = useState<Shortened | null>(null);
    const [overflowing, setOverflowing] = useState(false);

    const focusedRef = useRef(false);
    const valueRef = useRef(value);
    valueRef.current = value;

    const recompute = useCallback(() => {
      const input = own.current;
      if (!input || focusedRef.current) return;
      setShortened(valueRef.current ? shorten(input, valueRef.current) : null);
    }, []);

    // On value change and after the field loses focus.
    useLayoutEffect(() => {
      if (!focused) recompute();
    }, [value, focused, recompute]);

    // On every change of the field's size.
    useEffect(() => {
      const input = own.current;
      if (!input || typeof ResizeObserver === "undefined") return;
      const observer = new ResizeObserver(() => recompute());
      observer.observe(input);
      return () => observer.disconnect();
    }, [recompute]);

    const handleFocus = (event: FocusEvent<HTMLInputElement>) => {
      focusedRef.current = true;
      setFocused(true);
      onFocus?.(event);
    };

    const handleBlur = (event: FocusEvent<HTMLInputElement>) => {
      focusedRef.current = false;
      setFocused(false);
      onBlur?.(event);
    };

    const overlay = !focused && shortened ? shortened : null;

    return (
      <Tooltip>
        <TooltipTrigger asChild>
          <div
            className={cn("relative min-w-0", wrapperClassName)}
            data-overflowing={overflowing ? "true" : undefined}
            onPointerEnter={() => {
              const input = own.current;
              setOverflowing(!!input && input.scrollWidth > input.clientWidth);
            }}
          >
            <Input
              ref={composed}
              value={value}
              className={cn(className, overlay && "text-transparent")}
              onFocus={handleFocus}
              onBlur={handleBlur}
              {...props}
            />
            {overlay && (
              <span
                data-testid="path-overlay"
                aria-hidden
                className="pointer-events-none absolute inset-y-0 flex items-center overflow-hidden whitespace-nowrap text-foreground"
                style={overlay.style}
              >
                {overlay.text}
              </span>
            )}
          </div>
        </TooltipTrigger>
        {overflowing && value && (
          <TooltipContent className="max-w-[min(48rem,calc(100vw-4rem))] break-all font-mono text-xs">
            {value}
          </TooltipContent>
        )}
      </Tooltip>
    );
  },
);
PathInput.displayName = "PathInput";
