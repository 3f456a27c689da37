// The desktop platforms the console knows and its wording for each: paths, programs and the
// file pickers' titles and filters.

/** A file picker's filter: a name and the extensions it shows. */
export interface PickerFilter {
  name: string;
  extensions: readonly string[];
}

export type Platform = "windows" | "macos" | "linux";

export interface PlatformTexts {
  label: string;
  tooltip: string;
  placeholder: string;
  browseAria: string;
  fileTooltip: string;
  pickerTitle: string;
  pickerFilters: readonly PickerFilter[];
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

export function textsFor(platform: Platform): PlatformTexts {
  return PLATFORM_TEXTS[platform];
}
