// The web view's own context menu is kept only where it helps: in text fields.

const TEXT_INPUT_TYPES = new Set(["", "text", "search", "url", "email", "password", "number", "tel"]);

/** Whether a right click on `target` lands inside a text input, a text area or editable content. */
export function inTextField(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return false;
  const field = target.closest('input, textarea, [contenteditable="true"]');
  if (!field) return false;
  if (field instanceof HTMLInputElement) return TEXT_INPUT_TYPES.has(field.getAttribute("type")?.toLowerCase() ?? "");
  return true;
}

/** Suppresses the context menu outside text fields; returns the function that stops it. */
export function suppressContextMenu(doc: Document = document): () => void {
  const onContextMenu = (event: MouseEvent) => {
    if (!inTextField(event.target)) event.preventDefault();
  };
  doc.addEventListener("contextmenu", onContextMenu);
  return () => doc.removeEventListener("contextmenu", onContextMenu);
}
