import { createContext, useContext, useLayoutEffect, type ReactNode } from "react";
import type { Appearance } from "../../models/appearance";

const AppearanceContext = createContext<Appearance | undefined>(undefined);

/** The appearance the theme root forces, or undefined outside one. */
export function useForcedAppearance(): Appearance | undefined {
  return useContext(AppearanceContext);
}

/**
 * Puts `appearance` on the root element (its class and colour scheme) with every
 * transition held off while the class changes, so nothing animates between the looks.
 */
export function applyAppearance(appearance: Appearance, doc: Document = document): void {
  const root = doc.documentElement;
  const other = appearance === "dark" ? "light" : "dark";
  if (root.classList.contains(appearance) && !root.classList.contains(other)) {
    root.style.colorScheme = appearance;
    return;
  }

  const hold = doc.createElement("style");
  hold.setAttribute("data-theme-switch", "");
  hold.appendChild(
    doc.createTextNode("*,*::before,*::after{-webkit-transition:none!important;transition:none!important}"),
  );
  doc.head.appendChild(hold);

  root.classList.remove(other);
  root.classList.add(appearance);
  root.style.colorScheme = appearance;

  // Let the engine take the new styles without transitions, then allow them again.
  void doc.defaultView?.getComputedStyle(doc.body).opacity;
  setTimeout(() => hold.remove(), 1);
}

export interface AppearanceRootProps {
  appearance: Appearance;
  children?: ReactNode;
}

/** Forces `appearance` on the document and gives it to the views below. */
export function AppearanceRoot({ appearance, children }: AppearanceRootProps) {
  useLayoutEffect(() => applyAppearance(appearance), [appearance]);
  return <AppearanceContext.Provider value={appearance}>{children}</AppearanceContext.Provider>;
}
