// Path text operations for dropped paths. Both separators are accepted throughout, so the
// same code serves Windows paths and the paths of the host it runs on.

const isSeparator = (ch: string) => ch === "/" || ch === "\\";

function lastSeparator(path: string): number {
  return Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
}

/** Trailing slashes and backslashes removed; a path made only of separators stays as it is. */
export function trimSeparators(path: string): string {
  let end = path.length;
  while (end > 0 && isSeparator(path[end - 1])) end -= 1;
  return end === 0 ? path : path.slice(0, end);
}

/** The last part of the path (all of it when it has no separator). */
export function baseName(path: string): string {
  const trimmed = trimSeparators(path);
  return trimmed.slice(lastSeparator(trimmed) + 1);
}

/** "/" when the path holds "/" and no "\", else "\". */
export function separatorOf(path: string): "/" | "\\" {
  return path.includes("/") && !path.includes("\\") ? "/" : "\\";
}

/**
 * The folder holding the path, or empty without a separator. A bare drive ("C:") gets the
 * path's separator, and so does the root of an absolute path ("/").
 */
export function parentDir(path: string): string {
  const trimmed = trimSeparators(path);
  const at = lastSeparator(trimmed);
  if (at < 0) return "";
  const parent = trimmed.slice(0, at);
  if (parent === "" || /^[A-Za-z]:$/.test(parent)) return parent + trimmed[at];
  return parent;
}

/** From the last "." of the base name, in lower case; empty when that dot leads the name. */
export function extensionOf(path: string): string {
  const name = baseName(path);
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(dot).toLowerCase() : "";
}

/** The base name less its extension. */
export function stemOf(path: string): string {
  const name = baseName(path);
  const extension = extensionOf(path);
  return extension ? name.slice(0, name.length - extension.length) : name;
}

/** The trimmed base and the non-empty parts, joined by the base's separator. */
export function joinPath(base: string, ...parts: string[]): string {
  const sep = separatorOf(base);
  const head = trimSeparators(base);
  const tail = parts.filter((part) => part !== "");
  if (tail.length === 0) return head;
  return (head.endsWith(sep) ? head : head + sep) + tail.join(sep);
}

export const FALLBACK_NAME = "untitled";

/** A process name from a file stem: trimmed, in lower case, "untitled" when nothing is left. */
export function nameFromStem(stem: string): string {
  return stem.trim().toLowerCase() || FALLBACK_NAME;
}
