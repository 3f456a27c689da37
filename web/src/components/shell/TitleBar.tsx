import type { ReactNode } from "react";
import { DRAG_REGION_ATTRIBUTE } from "../../models/dragRegion";
import { isMac } from "../../lib/runningPlatform";
import { cn } from "../ui/cn";
import { AppMenu, type AppMenuProps } from "./AppMenu";
import { WindowControls, type WindowControlsProps } from "./WindowControls";

export interface TitleBarProps {
  /** The product mark drawn before the product word. */
  logo?: ReactNode;
  menu: AppMenuProps;
  /** The window buttons drawn at the right where the system draws none. */
  windowControls: WindowControlsProps;
  /** Whether the system draws its own window buttons at the left (defaults to the platform's). */
  mac?: boolean;
}

const dragRegion = { [DRAG_REGION_ATTRIBUTE]: "" };

/**
 * The frameless window's title bar. It stays above dialog overlays and keeps taking
 * pointer input while a modal dialog blocks the rest of the page.
 */
export function TitleBar({ logo, menu, windowControls, mac = isMac }: TitleBarProps) {
  return (
    <header
      data-titlebar=""
      {...dragRegion}
      className={cn(
        "pointer-events-auto relative z-60 flex shrink-0 select-none items-center gap-2.5 border-b",
        mac ? "h-[52px] pl-24" : "h-10 pl-4",
      )}
    >
      {logo && (
        <span className="pointer-events-none flex size-[18px] shrink-0 items-center justify-center">{logo}</span>
      )}
      <span className="pointer-events-none text-sm font-medium tracking-tight">quarvel</span>
      <div {...dragRegion} className="h-full flex-1" />
      <AppMenu {...menu} />
      {!mac && <WindowControls {...windowControls} />}
    </header>
  );
}
