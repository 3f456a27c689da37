// The host's web-link check, so that the page offers only links the host will open; the
// host checks again before it opens one. webLink.cases.json holds both to the same rule.

/** The link as the host opens it (trimmed), or "" when the host would refuse it. */
export function webLink(text: string): string {
  const trimmed = text.trim();
  if (!/^https?:\/\//i.test(trimmed)) return "";
  if (/[\u0000-\u001f\u007f-\u009f]/.test(trimmed)) return "";
  return trimmed;
}

/** A pairing phrase's pieces, each ending with its hyphen: the only places it may wrap. */
export function phrasePieces(phrase: string): string[] {
  return phrase.split(/(?<=-)/);
}
