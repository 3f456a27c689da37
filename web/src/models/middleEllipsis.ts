// Shortens a path in its middle so that it fits a field: the drive or share stays in front,
// then "…", then the longest tail that fits.

export const ELLIPSIS = "…";

const DRIVE_ROOT = /^[a-z]:[\\/]/i;
const UNC_ROOT = /^[\\/]{2}[^\\/]+[\\/][^\\/]+[\\/]/;

/** The leading drive ("C:\") or UNC share ("\\server\share\"), or the empty text. */
export function pathRoot(text: string): string {
  return DRIVE_ROOT.exec(text)?.[0] ?? UNC_ROOT.exec(text)?.[0] ?? "";
}

/**
 * The smallest of the ascending `positions` whose candidate fits, by bisection; the
 * candidates get shorter as the position grows.
 */
function smallestFitting(positions: readonly number[], candidate: (position: number) => string, fits: (text: string) => boolean): string | undefined {
  let lo = 0;
  let hi = positions.length - 1;
  let found: string | undefined;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    const text = candidate(positions[mid]);
    if (fits(text)) {
      found = text;
      hi = mid - 1;
    } else {
      lo = mid + 1;
    }
  }
  return found;
}

/** `text` itself when it fits (or is empty), else the shortened form that `fits` accepts, at worst "…". */
export function middleEllipsis(text: string, fits: (candidate: string) => boolean): string {
  if (text === "" || fits(text)) return text;

  const root = pathRoot(text);
  const separators: number[] = [];
  for (let i = root.length; i < text.length; i++) {
    if (text[i] === "/" || text[i] === "\\") separators.push(i);
  }

  if (root) {
    const withRoot = smallestFitting(separators, (p) => root + ELLIPSIS + text.slice(p), fits);
    if (withRoot !== undefined) return withRoot;
  }
  const fromSeparator = smallestFitting(separators, (p) => ELLIPSIS + text.slice(p), fits);
  if (fromSeparator !== undefined) return fromSeparator;

  const everywhere: number[] = [];
  for (let p = 1; p < text.length; p++) {
    const code = text.charCodeAt(p);
    if (code < 0xdc00 || code > 0xdfff) everywhere.push(p); // never split a surrogate pair
  }
  return smallestFitting(everywhere, (p) => ELLIPSIS + text.slice(p), fits) ?? ELLIPSIS;
}
