import { describe, expect, it } from "vitest";
import { PLATFORM_TEXTS } from "../platform";
import { DROP_ENTRY_DEFAULTS, type DropCard } from "./analysis";
import { dropBlockedReason, dropKey, enqueueCards, removeQueued, updateQueued } from "./queue";

function cardFor(path: string, fields: Partial<DropCard["entry"]> = {}, kind: DropCard["kind"] = "executable"): DropCard {
  return {
    kind,
    path,
    entry: { name: "kiosk", exe_path: path, file_path: "", cwd: "C:\\", ...DROP_ENTRY_DEFAULTS, ...fields },
    needsInput: [],
    warnings: [],
  };
}

describe("dropKey", () => {
  it.each([
    ["C:\\Show\\Kiosk.exe", "c:\\show\\kiosk.exe"],
    ["c:/show/KIOSK.EXE", "c:\\show\\kiosk.exe"],
    ["C:\\Show\\Build\\\\", "c:\\show\\build"],
    ["/srv/Show/", "\\srv\\show"],
  ])("%s → %s", (path, key) => {
    expect(dropKey(path)).toBe(key);
  });
});

describe("queue", () => {
  it("queues a file once, whatever form its path takes, also within one drop", () => {
    const first = enqueueCards([], [cardFor("C:\\Show\\Kiosk.exe"), cardFor("c:/show/kiosk.EXE")]);
    expect(first.map((c) => c.path)).toEqual(["C:\\Show\\Kiosk.exe"]);
    const second = enqueueCards(first, [cardFor("C:\\SHOW\\Kiosk.exe"), cardFor("C:\\Show\\Game\\"), cardFor("C:/Show/game")]);
    expect(second.map((c) => c.path)).toEqual(["C:\\Show\\Kiosk.exe", "C:\\Show\\Game\\"]);
  });

  it("changes and removes cards by their key, leaving the queue given untouched", () => {
    const queue = [cardFor("C:\\a.exe"), cardFor("C:\\b.exe", { name: "b" })];
    const changed = updateQueued(queue, "c:/A.EXE", { name: "front door" });
    expect(changed.map((c) => c.entry.name)).toEqual(["front door", "b"]);
    expect(Object.keys(changed[0].entry)).toEqual(Object.keys(queue[0].entry));
    expect(queue[0].entry.name).toBe("kiosk");
    expect(removeQueued(changed, "C:/a.exe").map((c) => c.path)).toEqual(["C:\\b.exe"]);
  });
});

describe("dropBlockedReason", () => {
  const windows = PLATFORM_TEXTS.windows;
  it.each([
    ["a blank name", cardFor("C:\\a.exe", { name: "  " }), "a name is required"],
    [
      "no program",
      cardFor("C:\\a.py", { exe_path: " " }, "script"),
      "no program was found to run this — point this at the executable",
    ],
    [
      "no TouchDesigner",
      cardFor("C:\\a.toe", { exe_path: "" }, "touchdesigner"),
      "touchdesigner was not found on this machine — point this at TouchDesigner.exe",
    ],
    [
      "a name taken in another case, blanks ignored",
      cardFor("C:\\a.exe", { name: " Lobby Wall " }),
      "a process named Lobby Wall already exists on this machine",
    ],
    ["a free name", cardFor("C:\\a.exe", { name: "lobby" }), undefined],
  ])("%s", (_, card, reason) => {
    expect(dropBlockedReason(card, ["lobby wall  ", ""], windows)).toBe(reason);
  });

  it("uses the given platform's wording", () => {
    expect(dropBlockedReason(cardFor("/a.py", { exe_path: "" }, "script"), [], PLATFORM_TEXTS.linux)).toBe(
      "no program was found to run this — point this at the program",
    );
  });
});
