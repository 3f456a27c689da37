import { converter } from "culori";
import postcss from "postcss";
import tailwindcss from "tailwindcss";
import { describe, expect, it } from "vitest";
import tailwindConfig from "../tailwind.config.js";
import { colorTokens, numberTokens } from "../src/styles/tokens.mjs";
import { tailwindColors, toRgbChannels, tokenCss, tokenProperties } from "./tokens.mjs";

// Independent OKLab -> sRGB conversion (Ottosson's matrices), for in-gamut colours.
function oklabToSrgb(L, a, b) {
  const l = (L + 0.3963377774 * a + 0.2158037573 * b) ** 3;
  const m = (L - 0.1055613458 * a - 0.0638541728 * b) ** 3;
  const s = (L - 0.0894841775 * a - 1.291485548 * b) ** 3;
  const linear = [
    4.0767416621 * l - 3.3077115913 * m + 0.2309699292 * s,
    -1.2684380046 * l + 2.6097574011 * m - 0.3413193965 * s,
    -0.0041960863 * l - 0.7034186147 * m + 1.707614701 * s,
  ];
  const encode = (x) => (x <= 0.0031308 ? 12.92 * x : 1.055 * x ** (1 / 2.4) - 0.055);
  return linear.map((x) => encode(x) * 255);
}
const oklchToSrgb = (L, C, h) =>
  oklabToSrgb(L, C * Math.cos((h * Math.PI) / 180), C * Math.sin((h * Math.PI) / 180));

const channels = (text) => text.split(" ").map(Number);

// Every token the console's look defines, by name.
const PART_TOKENS = [
  "background", "foreground", "card", "card-sunken", "popover", "popover-foreground",
  "primary", "primary-foreground", "secondary", "secondary-foreground", "muted",
  "muted-foreground", "accent", "accent-foreground", "destructive", "border", "input", "ring",
  "accent-cyan", "accent-warm", "btn-hover", "danger", "danger-surface",
  "danger-solid-foreground", "warning", "warning-surface", "warning-border", "success",
  "success-solid", "success-solid-foreground", "info", "info-surface", "info-border",
  "info-solid", "info-solid-foreground", "elevation-shadow", "elevation-ring", "raised",
  "tooltip", "tooltip-foreground", "tooltip-border", "checkbox", "checkbox-border",
  "switch-off", "switch-off-border", "selection", "selection-foreground", "scrollbar-track",
  "scrollbar-thumb", "scrollbar-thumb-hover", "select-scrollbar-track",
  "select-scrollbar-thumb", "select-scrollbar-thumb-hover", "focus-outline", "page-dots",
  "eye-glow", "eye-iris", "eye-band-1", "eye-band-2", "eye-band-3", "eye-edge", "eye-rim",
  ...[1, 2, 3, 4, 5, 6, 7, 8].flatMap((n) => [`block-${n}`, `block-${n}-foreground`, `block-${n}-bar`, `block-${n}-ink`]),
];
const PART_NUMBERS = ["eye-wash-core", "eye-wash-disc", "eye-sheen"];

describe("toRgbChannels", () => {
  it.each([
    ["oklch(97.5% .006 250)", [0.975, 0.006, 250]],
    ["oklch(21% .03 258)", [0.21, 0.03, 258]],
    ["oklch(35% .08 250)", [0.35, 0.08, 250]],
    ["oklch(54.6% .245 262.881)", [0.546, 0.245, 262.881]],
    ["oklch(88% .016 250)", [0.88, 0.016, 250]],
  ])("converts the in-gamut %s like the reference formula", (css, lch) => {
    const { channels: text, alpha } = toRgbChannels(css);
    const expected = oklchToSrgb(...lch);
    channels(text).forEach((value, i) => expect(Math.abs(value - expected[i])).toBeLessThanOrEqual(1));
    expect(alpha).toBe(1);
  });

  it.each([
    // The dark background is also the window's colour before the page paints.
    ["oklch(14.5% .03 250)", "2 11 22", 1],
    ["oklch(100% 0 0)", "255 255 255", 1],
    ["oklch(0% 0 0/.5)", "0 0 0", 0.5],
    ["#e9a583", "233 165 131", 1],
    ["transparent", "0 0 0", 0],
  ])("converts %s to %s with alpha %s", (css, expected, alpha) => {
    expect(toRgbChannels(css)).toEqual({ channels: expected, alpha });
  });

  it("keeps the alpha of an oklab colour written without spaces around the slash", () => {
    const { channels: text, alpha } = toRgbChannels("oklab(55% -.0410424 -.112763/.14)");
    const expected = oklabToSrgb(0.55, -0.0410424, -0.112763);
    channels(text).forEach((value, i) => expect(Math.abs(value - expected[i])).toBeLessThanOrEqual(1));
    expect(alpha).toBe(0.14);
  });

  it("maps colours outside sRGB by lowering chroma, keeping lightness and hue", () => {
    const toOklch = converter("oklch");
    const toRgb = converter("rgb");
    for (const css of ["oklch(75% .18 195)", "oklch(58.6% .253 17.585)", "oklch(82.8% .189 84.429)"]) {
      const source = toOklch(css);
      const unmapped = toRgb(css);
      expect(Math.min(unmapped.r, unmapped.g, unmapped.b)).toBeLessThan(-0.1);
      const [r, g, b] = channels(toRgbChannels(css).channels);
      const mapped = toOklch({ mode: "rgb", r: r / 255, g: g / 255, b: b / 255 });
      expect(Math.abs(mapped.l - source.l)).toBeLessThan(0.015);
      expect(Math.abs(mapped.h - source.h)).toBeLessThan(4);
      expect(mapped.c).toBeLessThan(source.c);
    }
  });

  it("refuses text that is not a colour", () => {
    expect(() => toRgbChannels("oklch(nope)")).toThrow(/not a colour/);
  });
});

describe("tokenProperties", () => {
  const { light, dark } = tokenProperties();

  it("defines every token in both appearances, as 0-255 channels", () => {
    expect(Object.keys(colorTokens).sort()).toEqual([...PART_TOKENS].sort());
    expect(Object.keys(numberTokens).sort()).toEqual([...PART_NUMBERS].sort());
    for (const appearance of [light, dark]) {
      for (const name of PART_TOKENS) {
        expect(appearance[`--${name}`], name).toMatch(/^\d{1,3} \d{1,3} \d{1,3}$/);
        channels(appearance[`--${name}`]).forEach((value) => expect(value).toBeLessThanOrEqual(255));
      }
      for (const name of PART_NUMBERS) expect(appearance[`--${name}`]).toMatch(/^[\d.]+$/);
    }
  });

  it("gives translucent tokens their alpha in each appearance", () => {
    expect(light["--btn-hover-alpha"]).toBe("0.14");
    expect(dark["--btn-hover-alpha"]).toBe("0.26");
    // Opaque in light, translucent in dark: both carry an alpha.
    expect(light["--warning-border-alpha"]).toBe("1");
    expect(dark["--warning-border-alpha"]).toBe("0.4");
    expect(light["--switch-off-border-alpha"]).toBe("0");
    expect(dark["--switch-off-border-alpha"]).toBe("1");
    expect(light["--background-alpha"]).toBeUndefined();
  });

  it("keeps the eye logo's opacities as numbers", () => {
    expect([light["--eye-wash-core"], dark["--eye-wash-core"]]).toEqual(["0", "1"]);
    expect([light["--eye-sheen"], dark["--eye-sheen"]]).toEqual(["0.85", "0.7"]);
  });

  it("writes no colour function the desktop's engine cannot parse", () => {
    expect(tokenCss()).not.toMatch(/okl(ch|ab)\(|#/);
  });
});

describe("tailwind integration", () => {
  // The content names no "dark" class: the dark tokens must not depend on it.
  it("puts the light tokens on the root, the dark ones under .dark, and multiplies alpha with opacity modifiers", async () => {
    const config = {
      ...tailwindConfig,
      content: [{ raw: '<div class="bg-primary/50 border-warning-border/75 text-danger"></div>' }],
    };
    const { css } = await postcss([tailwindcss(config)]).process(
      "@tailwind base; @tailwind utilities;",
      { from: undefined },
    );
    expect(css).toMatch(/:root\s*{[^}]*--primary: 0 107 133;/);
    expect(css).toMatch(/\.dark\s*{[^}]*--primary: 0 202 203;/);
    expect(css).toContain("background-color: rgb(var(--primary) / 0.5)");
    expect(css).toContain("border-color: rgb(var(--warning-border) / calc(var(--warning-border-alpha) * 0.75))");
    expect(css).not.toMatch(/okl(ch|ab)\(/);
    expect(tailwindColors().danger).toBe("rgb(var(--danger) / <alpha-value>)");
  });
});
