// Which desktop platform the console runs on, its wording for paths and programs, the
// native file pickers and the clipboard.

import { openDialog, type DialogFilter, type OpenDialogOptions, type OpenDialogResult } from "./shell";

export type Platform = "windows" | "macos" | "linux";

export interface PlatformTexts {
  label: string;
  tooltip: string;
  placeholder: string;
  browseAria: string;
  fileTooltip: string;
  pickerTitle: string;
  pickerFilters: readonly DialogFilter[];
  filePickerTitle: string;
  missingTarget: string;
  missingTouchDesigner: string;
  pathName: string;
  pathRequired: string;
  folderRefusal: string;
  dropHint: string;
  launchOptions: boolean;
}

export const PLATFORM_TEXTS: Readonly<Record<Platform, PlatformTexts>> = {
  windows: {
    label: "exe",
    tooltip: "the full path to the executable or script to run (.exe, .bat, .cmd)",
    placeholder: "the full path to your executable",
    browseAria: "browse for an executable",
    fileTooltip: "a file for the exe to open (e.g. a .toe project), or extra command-line arguments",
    pickerTitle: "select an executable or script",
    pickerFilters: [
      { name: "executables & scripts", extensions: ["exe", "bat", "cmd", "com"] },
      { name: "all files", extensions: ["*"] },
    ],
    filePickerTitle: "select a file to open with this executable",
    missingTarget: "the executable",
    missingTouchDesigner: "TouchDesigner.exe",
    pathName: "exe path",
    pathRequired: "an exe path is required before a launch mode can be set",
    folderRefusal: "this folder is not a unity build (no <name>.exe beside a <name>_Data folder)",
    dropHint:
      "drag an app, a script, a touchdesigner project or a unity build folder anywhere in this window to add it",
    launchOptions: true,
  },
  macos: {
    label: "app",
    tooltip: "the app bundle, program or script to run (.app, a binary, .sh, .command)",
    placeholder: "/Applications/YourApp.app",
    browseAria: "browse for an app",
    fileTooltip: "a file for the app to open (e.g. a .toe project), or extra command-line arguments",
    pickerTitle: "select an app, program or script",
    pickerFilters: [],
    filePickerTitle: "select a file to open with this app",
    missingTarget: "the app",
    missingTouchDesigner: "TouchDesigner.app",
    pathName: "app path",
    pathRequired: "an app path is required before a launch mode can be set",
    folderRefusal: "this folder is not an app — drop the .app itself",
    dropHint: "drag an app or a touchdesigner project anywhere in this window to add it",
    launchOptions: false,
  },
  linux: {
    label: "program",
    tooltip: "the program or script to run (a binary, .sh, .AppImage)",
    placeholder: "/usr/bin/your-program",
    browseAria: "browse for a program",
    fileTooltip: "a file for the program to open (e.g. a .toe project), or extra command-line arguments",
    pickerTitle: "select a program or script",
    pickerFilters: [],
    filePickerTitle: "select a file to open with this program",
    missingTarget: "the program",
    missingTouchDesigner: "touchdesigner",
    pathName: "program path",
    pathRequired: "a program path is required before a launch mode can be set",
    folderRefusal: "quarvel does not know how to launch a folder",
    dropHint: "drag a python script anywhere in this window to add it",
    launchOptions: false,
  },
};

/** Decides the platform from the browser's platform and user-agent strings. */
export function detectPlatform(platform: string, userAgent: string): Platform {
  const source = platform || userAgent;
  if (["Mac", "iPhone", "iPad"].some((word) => source.includes(word))) return "macos";
  if (source.includes("Linux") && !userAgent.includes("Android")) return "linux";
  return "windows";
}

const detected: Platform =
  typeof navigator === "undefined" ? "windows" : detectPlatform(navigator.platform ?? "", navigator.userAgent ?? "");

export const isMac = detected === "macos";
export const isLinux = detected === "linux";

export function currentPlatform(): Platform {
  return isMac ? "macos" : isLinux ? "linux" : "windows";
}

export function textsFor(platform: Platform): PlatformTexts {
  return PLATFORM_TEXTS[platform];
}

export function platformTexts(): PlatformTexts {
  return textsFor(currentPlatform());
}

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
