// Which desktop platform the console runs on, its wording for paths and programs, the
// native file pickers and the clipboard.

import { type PlatformTexts } from "../models/platform";
import { platformTexts } from "./runningPlatform";
import { openDialog, type OpenDialogOptions, type OpenDialogResult } from "./shell";

export * from "../models/platform";
export * from "./runningPlatform";

// ---- file pickers ----

export type FileDialogOptions = OpenDialogOptions;

/** Opens the native file dialog; resolves with its answer as it is (null when cancelled). */
export function openFileDialog(options: FileDialogOptions = {}): Promise<OpenDialogResult> {
  return openDialog(options);
}

function firstPath(answer: unknown): string | null {
  if (Array.isArray(answer)) return typeof answer[0] === "string" ? answer[0] : null;
  return typeof answer === "string" ? answer : null;
}

function startAt(current: string | null | undefined): { defaultPath?: string } {
  const path = (current ?? "").trim();
  return path ? { defaultPath: path } : {};
}

/** Resolves with the chosen executable, or null when the user cancels. */
export async function pickExecutable(
  current?: string | null,
  texts: PlatformTexts = platformTexts(),
): Promise<string | null> {
  return firstPath(
    await openFileDialog({
      title: texts.pickerTitle,
      multiple: false,
      directory: false,
      ...startAt(current),
      filters: texts.pickerFilters.map((f) => ({ name: f.name, extensions: [...f.extensions] })),
    }),
  );
}

/** Resolves with the chosen file, or null when the user cancels. */
export async function pickFile(current?: string | null, texts: PlatformTexts = platformTexts()): Promise<string | null> {
  return firstPath(
    await openFileDialog({ title: texts.filePickerTitle, multiple: false, directory: false, ...startAt(current) }),
  );
}

/** Resolves with the chosen folder, or null when the user cancels. */
export async function pickFolder(current?: string | null): Promise<string | null> {
  return firstPath(
    await openFileDialog({ title: "select a working directory", multiple: false, directory: true, ...startAt(current) }),
  );
}

// ---- clipboard ----

/** Copies `text`; resolves with whether it was copied. Never throws. */
export async function copyToClipboard(text: string): Promise<boolean> {
  if (!text) return false;
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    // The web engine may refuse the asynchronous clipboard; fall back to the copy command.
  }
  return copyBySelection(text);
}

/**
 * The copy command on a selected text area. The area goes inside the open dialog, whose
 * focus trap would otherwise take the focus (and the selection) away; a copy counts only
 * when the area held the whole text selected and the command says it copied.
 */
function copyBySelection(text: string): boolean {
  let area: HTMLTextAreaElement | undefined;
  const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  try {
    area = document.createElement("textarea");
    area.value = text;
    area.readOnly = true;
    area.style.position = "fixed";
    area.style.top = "-1000px";
    area.style.opacity = "0";
    const dialogs = document.querySelectorAll('[role="dialog"][data-state="open"], [role="alertdialog"][data-state="open"]');
    const host = dialogs.length > 0 ? dialogs[dialogs.length - 1] : document.body;
    host.appendChild(area);
    area.focus();
    area.select();
    const selected =
      document.activeElement === area && area.selectionStart === 0 && area.selectionEnd === text.length;
    return selected && document.execCommand("copy");
  } catch {
    return false;
  } finally {
    area?.remove();
    before?.focus();
  }
}
