import { useEffect, useState, type ReactNode } from "react";
import { AppearanceRoot } from "../components/shell/Appearance";
import { isAppearance, onAppearanceResolved, subscribeForEffect, type Appearance } from "../lib/host";

export interface ThemeRootProps {
  /** The host's answer before the first frame. */
  initial: Appearance;
  children?: ReactNode;
}

/** Forces the appearance the host resolved, and each one it announces later. */
export function ThemeRoot({ initial, children }: ThemeRootProps) {
  const [appearance, setAppearance] = useState<Appearance>(initial);

  useEffect(
    () =>
      subscribeForEffect((live) =>
        onAppearanceResolved((next) => {
          if (live() && isAppearance(next)) setAppearance(next);
        }),
      ),
    [],
  );

  return <AppearanceRoot appearance={appearance}>{children}</AppearanceRoot>;
}
