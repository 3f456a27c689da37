import { useId } from "react";
import { cn } from "./ui/cn";

export interface EyeLogoProps {
  /** Width and height in pixels. */
  size?: number;
  className?: string;
}

const WASH_STOPS = (
  <>
    <stop offset="0%" stopColor="#C03020" stopOpacity={0.55} />
    <stop offset="35%" stopColor="#C03020" stopOpacity={0} />
  </>
);

/** The product's eye mark, coloured by the eye tokens of the current appearance. */
export function EyeLogo({ size = 400, className }: EyeLogoProps) {
  // Gradient ids must be unique per drawn instance.
  const id = useId().replace(/:/g, "");
  const [glow, wash, sheen] = [`${id}-glow`, `${id}-wash`, `${id}-sheen`];
  return (
    <svg
      width={size}
      height={size}
      viewBox="0 0 200 200"
      aria-hidden="true"
      focusable="false"
      className={cn("shrink-0", className)}
    >
      <defs>
        <radialGradient id={glow} cx="50%" cy="50%" r="50%">
          <stop offset="0%" stopColor="#FFE8DC" />
          <stop offset="45%" stopColor="rgb(var(--eye-glow))" />
          <stop offset="65%" stopColor="rgb(var(--eye-iris))" />
          <stop offset="78%" stopColor="rgb(var(--eye-band-1))" />
          <stop offset="83%" stopColor="rgb(var(--eye-band-2))" />
          <stop offset="87%" stopColor="rgb(var(--eye-band-3))" />
          <stop offset="100%" stopColor="rgb(var(--eye-edge))" />
        </radialGradient>
        <linearGradient id={wash} x1="0%" y1="0%" x2="100%" y2="0%">
          {WASH_STOPS}
        </linearGradient>
        <radialGradient id={sheen} cx="42%" cy="40%" r="25%">
          <stop offset="0%" stopColor="#FFFFFF" style={{ stopOpacity: "var(--eye-sheen)" }} />
          <stop offset="100%" stopColor="#FFFFFF" stopOpacity={0} />
        </radialGradient>
      </defs>
      <circle cx={100} cy={100} r={88} fill={`url(#${glow})`} />
      <circle cx={100} cy={100} r={68} fill={`url(#${wash})`} style={{ opacity: "var(--eye-wash-core)" }} />
      <circle cx={100} cy={100} r={88} fill={`url(#${wash})`} style={{ opacity: "var(--eye-wash-disc)" }} />
      <circle
        cx={100}
        cy={100}
        r={88}
        fill="none"
        strokeWidth={2}
        style={{ stroke: "rgb(var(--eye-rim) / var(--eye-rim-alpha, 1))" }}
      />
      <circle cx={88} cy={86} r={18} fill={`url(#${sheen})`} />
    </svg>
  );
}
