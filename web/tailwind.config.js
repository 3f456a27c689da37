/** @type {import('tailwindcss').Config} */
import animate from "tailwindcss-animate";
import { tailwindColors, tokenProperties } from "./scripts/tokens.mjs";

// Colour tokens reach the style sheet as sRGB channels, converted here at build time.
const tokens = tokenProperties();

export default {
  darkMode: "class",
  content: ["./index.html", "./src/**/*.{ts,tsx}"],
  // The dark tokens sit under `.dark`, which the theme root sets at run time.
  safelist: ["dark"],
  theme: {
    extend: {
      fontFamily: {
        sans: ["var(--font-sans)"],
        mono: ["var(--font-mono)"],
      },
      colors: tailwindColors(),
      fontSize: {
        xs: ["0.75rem", { lineHeight: "1rem" }],
        sm: ["0.875rem", { lineHeight: "1.25rem" }],
        base: ["1rem", { lineHeight: "1.5rem" }],
        lg: ["1.125rem", { lineHeight: "1.75rem" }],
        xl: ["1.25rem", { lineHeight: "1.75rem" }],
        "4xl": ["2.25rem", { lineHeight: "2.5rem" }],
      },
      fontWeight: {
        light: "300",
        normal: "400",
        medium: "500",
        semibold: "600",
        bold: "700",
      },
      letterSpacing: {
        tight: "-0.025em",
        wide: "0.025em",
        widest: "0.1em",
      },
      borderRadius: {
        xs: "calc(var(--radius) - 4px)",
        sm: "calc(var(--radius) - 4px)",
        DEFAULT: "calc(var(--radius) - 2px)",
        md: "calc(var(--radius) - 2px)",
        lg: "var(--radius)",
        xl: "calc(var(--radius) + 4px)",
      },
      boxShadow: {
        xs: "0 1px 2px 0 rgb(0 0 0 / 0.05)",
      },
      zIndex: {
        60: "60",
        100: "100",
      },
      transitionDuration: {
        DEFAULT: "150ms",
        180: "180ms",
      },
      transitionTimingFunction: {
        DEFAULT: "cubic-bezier(0.4, 0, 0.2, 1)",
        out: "cubic-bezier(0, 0, 0.2, 1)",
      },
    },
  },
  plugins: [
    animate,
    ({ addBase }) => addBase({ ":root": tokens.light, ".dark": tokens.dark }),
  ],
};
