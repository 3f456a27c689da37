// The console's start: ask the host which appearance to draw, then render the page in it.

import { StrictMode, type ReactNode } from "react";
import { createRoot, type Root } from "react-dom/client";
import { ThemeRoot } from "./ThemeRoot";
import { askHost } from "../hooks/useHostValue";
import { decodeAppearance, resolvedAppearance, type Appearance } from "../lib/host";
import { installDragRegions } from "../lib/shell";

/** The host's resolved appearance; "dark" when it cannot tell. */
export function initialAppearance(): Promise<Appearance> {
  return askHost(resolvedAppearance, decodeAppearance, "dark");
}

/** Renders `page` into `container` once the appearance is known; nothing is drawn before. */
export async function startConsole(container: HTMLElement, page: ReactNode): Promise<Root> {
  const appearance = await initialAppearance();
  installDragRegions(container.ownerDocument);
  const root = createRoot(container);
  root.render(
    <StrictMode>
      <ThemeRoot initial={appearance}>{page}</ThemeRoot>
    </StrictMode>,
  );
  return root;
}
