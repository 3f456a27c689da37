import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { FakeHost, flushPromises, installFakeHost, removeFakeHost } from "./host.testing";
import { installDragRegions } from "./shell";

let fake: FakeHost;
let uninstall: () => void;

beforeEach(() => {
  fake = installFakeHost();
  fake.on("plugin:window|start_dragging", () => null);
  fake.on("plugin:window|internal_toggle_maximize", () => null);
  document.body.innerHTML =
    '<header data-drag-region><button type="button">menu</button><div data-drag-region id="spacer"></div></header>';
  uninstall = installDragRegions();
});

afterEach(() => {
  uninstall();
  removeFakeHost();
  document.body.innerHTML = "";
});

const press = (target: Element, init: MouseEventInit = {}) =>
  target.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, button: 0, detail: 1, ...init }));

const sent = () => fake.calls.map((c) => c.cmd);

describe("installDragRegions", () => {
  it("moves the window on a primary press on the marked element itself", async () => {
    press(document.getElementById("spacer")!);
    press(document.querySelector("header")!);
    await flushPromises();
    expect(sent()).toEqual(["plugin:window|start_dragging", "plugin:window|start_dragging"]);
    expect(fake.calls[0].args).toEqual({ label: "main" });
  });

  it("toggles maximise on a double click", async () => {
    press(document.getElementById("spacer")!, { detail: 2 });
    await flushPromises();
    expect(sent()).toEqual(["plugin:window|internal_toggle_maximize"]);
  });

  it("ignores presses on children, other buttons and after removal", async () => {
    press(document.querySelector("button")!);
    press(document.getElementById("spacer")!, { button: 2 });
    uninstall();
    press(document.getElementById("spacer")!);
    await flushPromises();
    expect(sent()).toEqual([]);
  });

  it("swallows a failing window command", async () => {
    fake.on("plugin:window|start_dragging", () => {
      throw "no window";
    });
    press(document.getElementById("spacer")!);
    await flushPromises();
    expect(sent()).toEqual(["plugin:window|start_dragging"]);
  });
});
