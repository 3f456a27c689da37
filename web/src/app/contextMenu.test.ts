import { afterEach, describe, expect, it } from "vitest";
import { suppressContextMenu } from "./contextMenu";

let stop: (() => void) | undefined;

afterEach(() => {
  stop?.();
  document.body.innerHTML = "";
});

describe("suppressContextMenu", () => {
  it.each([
    ["<div id='t'>text</div>", false],
    ["<button id='t'>b</button>", false],
    ["<input id='t'>", true],
    ["<input id='t' type='search'>", true],
    ["<input id='t' type='checkbox'>", false],
    ["<textarea id='t'></textarea>", true],
    ["<div contenteditable='true'><span id='t'>x</span></div>", true],
    ["<div contenteditable='false'><span id='t'>x</span></div>", false],
  ])("%s keeps the web view's menu: %s", (html, kept) => {
    document.body.innerHTML = html;
    stop = suppressContextMenu();
    const event = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
    document.getElementById("t")!.dispatchEvent(event);
    expect(!event.defaultPrevented).toBe(kept);
  });

  it("stops suppressing once removed", () => {
    document.body.innerHTML = "<div id='t'></div>";
    suppressContextMenu()();
    const event = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
    document.getElementById("t")!.dispatchEvent(event);
    expect(event.defaultPrevented).toBe(false);
  });
});
