import { Slot } from "@radix-ui/react-slot";
import { cva, type VariantProps } from "class-variance-authority";
import { forwardRef, useLayoutEffect, useRef, type ButtonHTMLAttributes } from "react";
import { cn } from "./cn";
import { useComposedRefs } from "./compose-refs";

export const buttonVariants = cva(
  [
    "inline-flex shrink-0 cursor-pointer items-center justify-center gap-2 whitespace-nowrap rounded-md border border-transparent text-sm font-medium",
    "disabled:pointer-events-none disabled:opacity-50 aria-disabled:pointer-events-none aria-disabled:opacity-50",
    "focus-visible:border-ring/30 focus-visible:ring-1 focus-visible:ring-ring/20",
    "aria-[invalid=true]:border-destructive aria-[invalid=true]:ring-destructive/20 dark:aria-[invalid=true]:ring-destructive/40",
    "[&_svg]:pointer-events-none [&_svg]:shrink-0 [&_svg:not([class*='size-'])]:size-4",
  ],
  {
    variants: {
      variant: {
        default: "btn-sweep bg-primary text-primary-foreground",
        destructive:
          "btn-sweep bg-destructive text-danger-solid-foreground focus-visible:ring-destructive/20 dark:bg-destructive/60 dark:focus-visible:ring-destructive/40",
        outline:
          "btn-sweep border-border bg-background shadow-xs hover:text-secondary-foreground dark:bg-input",
        secondary: "btn-sweep bg-secondary text-secondary-foreground",
        ghost: "btn-sweep hover:text-secondary-foreground",
        link: "hl-link text-primary",
      },
      size: {
        default: "h-9 px-4 py-2 data-[has-icon]:px-3",
        sm: "h-8 gap-1.5 px-3 data-[has-icon]:px-2.5",
        lg: "h-10 px-6 data-[has-icon]:px-4",
        icon: "size-9",
        "icon-sm": "size-8",
        "icon-lg": "size-10",
      },
    },
    defaultVariants: { variant: "default", size: "default" },
  },
);

export interface ButtonProps
  extends ButtonHTMLAttributes<HTMLButtonElement>,
    VariantProps<typeof buttonVariants> {
  /** Render the single child element dressed as the button instead of a `<button>`. */
  asChild?: boolean;
}

export const Button = forwardRef<HTMLButtonElement, ButtonProps>(
  ({ className, variant, size, asChild = false, ...props }, ref) => {
    const own = useRef<HTMLButtonElement | null>(null);
    const composed = useComposedRefs(ref, own);
    // A button that directly holds an icon takes a narrower side padding.
    useLayoutEffect(() => {
      const element = own.current;
      if (element) element.toggleAttribute("data-has-icon", element.querySelector(":scope > svg") !== null);
    });
    const Component = asChild ? Slot : "button";
    return (
      <Component
        ref={composed}
        data-slot="button"
        className={cn(buttonVariants({ variant, size }), className)}
        {...props}
      />
    );
  },
);
Button.displayName = "Button";
