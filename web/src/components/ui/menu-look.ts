// The look shared by the drop-down and the context menus. Each menu adds its own origin and
// height classes, which name the primitive's CSS variables.
import { cn } from "./cn";

export const menuSurface = cn(
  "z-50 min-w-[8rem] overflow-y-auto overflow-x-hidden rounded-md border bg-popover p-1 text-popover-foreground",
  "data-[state=open]:animate-in data-[state=open]:fade-in-0 data-[state=open]:zoom-in-95 data-[state=closed]:animate-out data-[state=closed]:fade-out-0 data-[state=closed]:zoom-out-95",
  "data-[side=bottom]:slide-in-from-top-2 data-[side=left]:slide-in-from-right-2 data-[side=right]:slide-in-from-left-2 data-[side=top]:slide-in-from-bottom-2",
);

export const menuRow = cn(
  "relative flex cursor-pointer select-none items-center gap-2 rounded-sm py-1.5 text-sm outline-none",
  "data-[highlighted]:bg-accent data-[highlighted]:text-accent-foreground data-[disabled]:pointer-events-none data-[disabled]:opacity-50",
  "[&_svg]:pointer-events-none [&_svg]:shrink-0 [&_svg:not([class*='size-'])]:size-4 [&_svg:not([class*='text-'])]:text-muted-foreground",
);

/** A plain item: `data-inset` lines it up with check and radio items, `data-variant` may be destructive. */
export const menuItem = cn(
  menuRow,
  "px-2 data-[inset]:pl-8",
  "data-[variant=destructive]:text-destructive data-[variant=destructive]:data-[highlighted]:bg-destructive/10 data-[variant=destructive]:data-[highlighted]:text-destructive dark:data-[variant=destructive]:data-[highlighted]:bg-destructive/20",
  "data-[variant=destructive]:[&_svg]:!text-destructive",
);

export const menuSeparator = "-mx-1 my-1 h-px bg-border";
