import { dirname, isAbsolute, resolve } from "node:path";
import { fileURLToPath } from "node:url";

export const e2eDir = resolve(dirname(fileURLToPath(import.meta.url)), "..");
export const repoRoot = resolve(e2eDir, "..");

const configuredBin = process.env.QUARVEL_DESKTOP_BIN;
/** The program under test; QUARVEL_DESKTOP_BIN overrides it (relative paths from the repo root). */
export const desktopBin = configuredBin
  ? isAbsolute(configuredBin)
    ? configuredBin
    : resolve(repoRoot, configuredBin)
  : resolve(repoRoot, "build/bin/quarvel-desktop");

/** Screenshots are kept here as artefacts. */
export const shotsDir = resolve(repoRoot, "build/e2e-shots");
