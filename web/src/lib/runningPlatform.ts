// The platform the console runs on, read once from the browser's platform and user-agent strings.

import { detectPlatform, textsFor, type Platform, type PlatformTexts } from "../models/platform";

const detected: Platform =
  typeof navigator === "undefined" ? "windows" : detectPlatform(navigator.platform ?? "", navigator.userAgent ?? "");

export const isMac = detected === "macos";
export const isLinux = detected === "linux";

export function currentPlatform(): Platform {
  return isMac ? "macos" : isLinux ? "linux" : "windows";
}

export function platformTexts(): PlatformTexts {
  return textsFor(currentPlatform());
}
