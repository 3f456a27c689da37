// The console's colour scheme: the theme the user chose and the appearance it resolves to.

export type Appearance = "dark" | "light";
export type ThemeChoice = "system" | "dark" | "light";

export const isThemeChoice = (value: unknown): value is ThemeChoice =>
  value === "system" || value === "dark" || value === "light";

export const isAppearance = (value: unknown): value is Appearance => value === "dark" || value === "light";
