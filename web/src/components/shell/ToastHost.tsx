import { CircleCheckIcon, InfoIcon, LoaderCircleIcon, OctagonXIcon, TriangleAlertIcon } from "lucide-react";
import type { CSSProperties } from "react";
import { Toaster } from "sonner";
import { useForcedAppearance } from "./Appearance";

const icons = {
  success: <CircleCheckIcon className="size-4" />,
  info: <InfoIcon className="size-4" />,
  warning: <TriangleAlertIcon className="size-4" />,
  error: <OctagonXIcon className="size-4" />,
  loading: <LoaderCircleIcon className="size-4 animate-spin" />,
};

// The light look takes the page's popover colours; the dark one is the component's own.
const lightColours = {
  "--normal-bg": "rgb(var(--popover))",
  "--normal-border": "rgb(var(--border))",
  "--normal-text": "rgb(var(--popover-foreground))",
} as CSSProperties;

const lightOptions = { classNames: { description: "!text-muted-foreground" } };

/** The page's one toast area: bottom right, three at a time, four seconds each. */
export function ToastHost() {
  const appearance = useForcedAppearance() ?? "dark";
  const light = appearance === "light";
  return (
    <Toaster
      theme={appearance}
      position="bottom-right"
      visibleToasts={3}
      duration={4000}
      icons={icons}
      style={light ? lightColours : undefined}
      toastOptions={light ? lightOptions : undefined}
    />
  );
}
