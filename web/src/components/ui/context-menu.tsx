import * as MenuPrimitive from "@radix-ui/react-context-menu";
import { forwardRef, type ComponentPropsWithoutRef, type ElementRef } from "react";
import { cn } from "./cn";
import { menuItem, menuSeparator, menuSurface } from "./menu-look";

export const ContextMenu = MenuPrimitive.Root;
export const ContextMenuTrigger = MenuPrimitive.Trigger;
export const ContextMenuGroup = MenuPrimitive.Group;

const surface = cn(
  menuSurface,
  "origin-[var(--radix-context-menu-content-transform-origin)] max-h-[var(--radix-context-menu-content-available-height)]",
);

export interface ContextMenuContentProps extends ComponentPropsWithoutRef<typeof MenuPrimitive.Content> {
  /** Placement against the pointer; the primitive opens to the right of it by default. */
  side?: "top" | "right" | "bottom" | "left";
  align?: "start" | "center" | "end";
  sideOffset?: number;
}

export const ContextMenuContent = forwardRef<ElementRef<typeof MenuPrimitive.Content>, ContextMenuContentProps>(
  ({ className, ...props }, ref) => (
    <MenuPrimitive.Portal>
      <MenuPrimitive.Content
        ref={ref}
        data-slot="context-menu-content"
        className={cn(surface, "shadow-md", className)}
        {...props}
      />
    </MenuPrimitive.Portal>
  ),
);
ContextMenuContent.displayName = "ContextMenuContent";

export interface ContextMenuItemProps extends ComponentPropsWithoutRef<typeof MenuPrimitive.Item> {
  /** 32 px of left padding, in line with check and radio items. */
  inset?: boolean;
  variant?: "default" | "destructive";
}

export const ContextMenuItem = forwardRef<ElementRef<typeof MenuPrimitive.Item>, ContextMenuItemProps>(
  ({ className, inset, variant = "default", ...props }, ref) => (
    <MenuPrimitive.Item
      ref={ref}
      data-slot="context-menu-item"
      data-inset={inset || undefined}
      data-variant={variant}
      className={cn(menuItem, className)}
      {...props}
    />
  ),
);
ContextMenuItem.displayName = "ContextMenuItem";

export const ContextMenuSeparator = forwardRef<
  ElementRef<typeof MenuPrimitive.Separator>,
  ComponentPropsWithoutRef<typeof MenuPrimitive.Separator>
>(({ className, ...props }, ref) => (
  <MenuPrimitive.Separator
    ref={ref}
    data-slot="context-menu-separator"
    className={cn(menuSeparator, className)}
    {...props}
  />
));
ContextMenuSeparator.displayName = "ContextMenuSeparator";
