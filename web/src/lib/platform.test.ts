import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeHost, installFakeHost, removeFakeHost } from "./host.testing";
import {
  PLATFORM_TEXTS,
  copyToClipboard,
  detectPlatform,
  openFileDialog,
  pickExecutable,
  pickFile,
  pickFolder,
  textsFor,
} from "./platform";

let fake: FakeHost;

beforeEach(() => {
  fake = installFakeHost();
});

afterEach(() => {
  removeFakeHost();
  vi.unstubAllGlobals();
});

describe("detectPlatform", () => {
  const ANDROID_UA = "Mozilla/5.0 (Linux; Android 13; Pixel 7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120 Mobile";
  it.each([
    ["Win32", "Mozilla/5.0 (Windows NT 10.0; Win64; x64) QtWebEngine/6.4.2 Chrome/102", "windows"],
    ["Win32", "Mozilla/5.0 (X11; Linux x86_64) QtWebEngine/6.4.2 Chrome/102", "windows"],
    ["MacIntel", "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)", "macos"],
    ["iPhone", "", "macos"],
    ["", "Mozilla/5.0 (iPad; CPU OS 16_0 like Mac OS X)", "macos"],
    ["Linux x86_64", "Mozilla/5.0 (X11; Linux x86_64)", "linux"],
    ["", "Mozilla/5.0 (X11; Linux x86_64)", "linux"],
    ["Linux armv8l", ANDROID_UA, "windows"],
    ["", ANDROID_UA, "windows"],
    ["", "", "windows"],
  ])("platform %j with user agent %j is %s", (platform, ua, expected) => {
    expect(detectPlatform(platform, ua)).toBe(expected);
  });
});

describe("PLATFORM_TEXTS", () => {
  it("has the same keys for every platform, and filters only on windows", () => {
    const keys = Object.keys(PLATFORM_TEXTS.windows);
    expect(keys).toHaveLength(15);
    expect(Object.keys(PLATFORM_TEXTS.macos)).toEqual(keys);
    expect(Object.keys(PLATFORM_TEXTS.linux)).toEqual(keys);
    expect(PLATFORM_TEXTS.windows.pickerFilters).toEqual([
      { name: "executables & scripts", extensions: ["exe", "bat", "cmd", "com"] },
      { name: "all files", extensions: ["*"] },
    ]);
    expect(PLATFORM_TEXTS.macos.pickerFilters).toEqual([]);
    expect(PLATFORM_TEXTS.linux.launchOptions).toBe(false);
  });
});

describe("file pickers", () => {
  const windows = textsFor("windows");
  const lastOptions = () => fake.callsOf("plugin:dialog|open").at(-1)?.args.options;

  it.each([
    [
      "pickExecutable",
      () => pickExecutable("  C:\\apps\\run.exe ", windows),
      {
        title: "select an executable or script",
        multiple: false,
        directory: false,
        defaultPath: "C:\\apps\\run.exe",
        filters: windows.pickerFilters,
      },
    ],
    [
      "pickExecutable with blanks",
      () => pickExecutable("   ", windows),
      { title: "select an executable or script", multiple: false, directory: false, filters: windows.pickerFilters },
    ],
    [
      "pickFile",
      () => pickFile("C:\\show.toe", textsFor("macos")),
      { title: "select a file to open with this app", multiple: false, directory: false, defaultPath: "C:\\show.toe" },
    ],
    [
      "pickFolder",
      () => pickFolder(""),
      { title: "select a working directory", multiple: false, directory: true },
    ],
  ])("%s sends its options", async (_name, pick, options) => {
    fake.on("plugin:dialog|open", () => null);
    await pick();
    expect(lastOptions()).toStrictEqual(options);
  });

  it.each([
    [null, null],
    ["C:\\a.exe", "C:\\a.exe"],
    [["C:\\b.exe", "C:\\c.exe"], "C:\\b.exe"],
    [[], null],
    [42, null],
    [{ path: "C:\\a.exe" }, null],
  ])("the answer %j gives %j", async (answer, expected) => {
    fake.on("plugin:dialog|open", () => answer);
    await expect(pickFile("", windows)).resolves.toBe(expected);
  });

  it("passes a dialog failure on unchanged", async () => {
    fake.on("plugin:dialog|open", () => {
      throw "no dialog";
    });
    await expect(pickFolder("")).rejects.toBe("no dialog");
  });

  it("openFileDialog returns the raw answer for several files", async () => {
    fake.on("plugin:dialog|open", () => ["/a.png", "/b.png"]);
    await expect(openFileDialog({ multiple: true })).resolves.toEqual(["/a.png", "/b.png"]);
    expect(lastOptions()).toEqual({ multiple: true });
  });
});

describe("copyToClipboard", () => {
  function stubClipboard(writeText: (text: string) => Promise<void>) {
    vi.stubGlobal("navigator", { ...navigator, clipboard: { writeText: vi.fn(writeText) } });
    return navigator.clipboard.writeText as ReturnType<typeof vi.fn>;
  }

  function stubCopyCommand(result: boolean | Error) {
    const seen: { value: string; readOnly: boolean; top: string; opacity: string; position: string }[] = [];
    const exec = vi.fn(() => {
      const area = document.querySelector("textarea")!;
      seen.push({
        value: area.value,
        readOnly: area.readOnly,
        top: area.style.top,
        opacity: area.style.opacity,
        position: area.style.position,
      });
      if (result instanceof Error) throw result;
      return result;
    });
    document.execCommand = exec;
    return { exec, seen };
  }

  it("does not copy the empty text", async () => {
    const writeText = stubClipboard(async () => undefined);
    const { exec } = stubCopyCommand(true);
    await expect(copyToClipboard("")).resolves.toBe(false);
    expect(writeText).not.toHaveBeenCalled();
    expect(exec).not.toHaveBeenCalled();
  });

  it("uses the clipboard when it accepts the text", async () => {
    const writeText = stubClipboard(async () => undefined);
    const { exec } = stubCopyCommand(true);
    await expect(copyToClipboard("blue-river-42")).resolves.toBe(true);
    expect(writeText).toHaveBeenCalledWith("blue-river-42");
    expect(exec).not.toHaveBeenCalled();
  });

  it.each([
    [true, true],
    [false, false],
    [new Error("copy refused"), false],
  ])("falls back to the copy command (%s gives %s) and removes its text area", async (outcome, expected) => {
    stubClipboard(() => Promise.reject(new Error("denied")));
    const { exec, seen } = stubCopyCommand(outcome);
    await expect(copyToClipboard("blue-river-42")).resolves.toBe(expected);
    expect(exec).toHaveBeenCalledWith("copy");
    expect(seen).toEqual([{ value: "blue-river-42", readOnly: true, top: "-1000px", opacity: "0", position: "fixed" }]);
    expect(document.querySelector("textarea")).toBeNull();
  });

  it("selects inside the open dialog, and reports no copy when something else keeps the focus", async () => {
    stubClipboard(() => Promise.reject(new Error("denied")));
    const dialog = document.createElement("div");
    dialog.setAttribute("role", "dialog");
    dialog.setAttribute("data-state", "open");
    const button = document.createElement("button");
    dialog.appendChild(button);
    document.body.appendChild(dialog);
    button.focus();
    let parent: Element | null = null;
    const { exec } = stubCopyCommand(true);
    exec.mockImplementation(() => {
      parent = document.querySelector("textarea")!.parentElement;
      return true;
    });
    await expect(copyToClipboard("blue-river-42")).resolves.toBe(true);
    expect(parent).toBe(dialog);
    expect(document.activeElement).toBe(button);

    // A focus trap that takes the focus back: the command would copy nothing.
    const trap = () => button.focus();
    dialog.addEventListener("focusin", trap);
    exec.mockClear();
    await expect(copyToClipboard("blue-river-42")).resolves.toBe(false);
    expect(exec).not.toHaveBeenCalled();
    dialog.remove();
  });
});
