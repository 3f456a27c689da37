// Turns the design tokens of src/styles/tokens.mjs into sRGB custom properties at build time.
//
// Each colour token becomes `--name: r g b` (0-255 channels, so Tailwind's opacity modifiers
// work through `rgb(var(--name) / <alpha-value>)`). A token that is translucent in either
// appearance also gets `--name-alpha`, which Tailwind multiplies with the modifier.
// Colours outside sRGB are mapped into it by the CSS Color 4 method (chroma reduced in
// oklch until the colour fits), as a browser that understood oklch would show them.
import { parse, toGamut } from "culori";
import { colorTokens, numberTokens } from "../src/styles/tokens.mjs";

const toSrgb = toGamut("rgb", "oklch");

const channel = (value) => Math.round(Math.min(1, Math.max(0, value ?? 0)) * 255);

/** Converts one CSS colour to sRGB channels "r g b" and its alpha (1 when opaque). */
export function toRgbChannels(css) {
  const color = parse(css);
  if (!color) throw new Error(`not a colour: ${css}`);
  const rgb = toSrgb(color);
  const alpha = color.alpha ?? 1;
  return { channels: `${channel(rgb.r)} ${channel(rgb.g)} ${channel(rgb.b)}`, alpha };
}

/** Names of the colour tokens that are translucent in at least one appearance. */
export function translucentTokens(tokens = colorTokens) {
  return Object.keys(tokens).filter((name) =>
    tokens[name].some((value) => toRgbChannels(value).alpha !== 1),
  );
}

/**
 * The custom properties of each appearance: `light` goes on the root element, `dark`
 * under the `dark` class.
 */
export function tokenProperties(tokens = colorTokens, numbers = numberTokens) {
  const translucent = new Set(translucentTokens(tokens));
  const light = {};
  const dark = {};
  for (const [name, values] of Object.entries(tokens)) {
    values.forEach((value, index) => {
      const target = index === 0 ? light : dark;
      const { channels, alpha } = toRgbChannels(value);
      target[`--${name}`] = channels;
      if (translucent.has(name)) target[`--${name}-alpha`] = String(alpha);
    });
  }
  for (const [name, [lightValue, darkValue]] of Object.entries(numbers)) {
    light[`--${name}`] = String(lightValue);
    dark[`--${name}`] = String(darkValue);
  }
  return { light, dark };
}

/** Tailwind colour entries for every colour token. */
export function tailwindColors(tokens = colorTokens) {
  const translucent = new Set(translucentTokens(tokens));
  return Object.fromEntries(
    Object.keys(tokens).map((name) => [
      name,
      translucent.has(name)
        ? `rgb(var(--${name}) / calc(var(--${name}-alpha) * <alpha-value>))`
        : `rgb(var(--${name}) / <alpha-value>)`,
    ]),
  );
}

/** The token rules as a style sheet (for inspection: `node scripts/tokens.mjs`). */
export function tokenCss(properties = tokenProperties()) {
  const block = (selector, props) =>
    `${selector} {\n${Object.entries(props)
      .map(([prop, value]) => `  ${prop}: ${value};`)
      .join("\n")}\n}\n`;
  return block(":root", properties.light) + "\n" + block(".dark", properties.dark);
}

if (process.argv[1] && import.meta.url === new URL(`file://${process.argv[1]}`).href) {
  process.stdout.write(tokenCss());
}
