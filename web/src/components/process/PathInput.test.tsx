import "@testing-library/jest-dom/vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { TooltipProvider } from "../ui";
import { PathInput } from "./PathInput";

const LONG = "C:\\Program Files\\Vendor\\App\\bin\\app.exe";

/** Every character is 8 px wide in the fake drawing context. */
const CHAR = 8;
/** The engine's default side padding of a field, 1 px each. */
const fieldFor = (chars: number) => chars * CHAR + 2;
let fieldWidth = fieldFor(20);
const observers: { callback: ResizeObserverCallback }[] = [];

class FakeResizeObserver {
  constructor(readonly callback: ResizeObserverCallback) {
    observers.push(this);
  }
  observe() {}
  unobserve() {}
  disconnect() {}
}

function resizeTo(width: number) {
  fieldWidth = width;
  act(() => observers.forEach((o) => o.callback([], o as unknown as ResizeObserver)));
}

beforeEach(() => {
  fieldWidth = fieldFor(20);
  observers.length = 0;
  vi.stubGlobal("ResizeObserver", FakeResizeObserver);
  vi.spyOn(Element.prototype, "clientWidth", "get").mockImplementation(function (this: Element) {
    return this.tagName === "INPUT" ? fieldWidth : 0;
  });
  vi.spyOn(Element.prototype, "scrollWidth", "get").mockImplementation(function (this: Element) {
    return this.tagName === "INPUT" ? (this as HTMLInputElement).value.length * CHAR : 0;
  });
  vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockImplementation(
    () => ({ font: "", measureText: (text: string) => ({ width: text.length * CHAR }) }) as unknown as CanvasRenderingContext2D,
  );
});

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

function Field({ initial = LONG }: { initial?: string }) {
  const [value, setValue] = useState(initial);
  return (
    <TooltipProvider delayDuration={0}>
      <PathInput id="exe_path" value={value} onChange={(e) => setValue(e.target.value)} />
    </TooltipProvider>
  );
}

const overlay = () => screen.queryByTestId("path-overlay");
const field = () => screen.getByRole("textbox") as HTMLInputElement;

describe("PathInput", () => {
  it("shows a long value shortened in its middle while it is not edited", () => {
    render(<Field />);
    expect(overlay()).toHaveTextContent("C:\\…\\App\\bin\\app.exe");
    expect(field().value).toBe(LONG);
    expect(field()).toHaveClass("text-transparent");
  });

  it("edits the full value while focused and shortens again on blur", () => {
    render(<Field />);
    fireEvent.focus(field());
    expect(overlay()).toBeNull();
    expect(field()).not.toHaveClass("text-transparent");

    fireEvent.change(field(), { target: { value: "D:\\tools\\very long folder name\\deeper still\\run.bat" } });
    expect(overlay()).toBeNull();

    fireEvent.blur(field());
    expect(overlay()).toHaveTextContent("D:\\…\\run.bat");
  });

  it("follows the field's width", () => {
    render(<Field />);
    resizeTo(fieldFor(11));
    expect(overlay()).toHaveTextContent("…\\app.exe");
    resizeTo(fieldFor(40));
    expect(overlay()).toBeNull();
    expect(field()).not.toHaveClass("text-transparent");
  });

  it("does not shorten a value that fits, an empty value, or a field with no room or no drawing context", () => {
    const { unmount } = render(<Field initial="C:\\apps\\run.exe" />);
    expect(overlay()).toBeNull();
    unmount();

    render(<Field initial="" />);
    expect(overlay()).toBeNull();
    cleanup();

    fieldWidth = 0;
    render(<Field />);
    expect(overlay()).toBeNull();
    cleanup();

    fieldWidth = fieldFor(20);
    vi.mocked(HTMLCanvasElement.prototype.getContext).mockReturnValue(null);
    render(<Field />);
    expect(overlay()).toBeNull();
  });

  it("marks an overflowing field when the pointer enters and shows the full value as a tooltip", async () => {
    render(<Field />);
    const wrapper = field().parentElement!;
    fireEvent.pointerEnter(wrapper);
    expect(wrapper).toHaveAttribute("data-overflowing");
    fireEvent.pointerMove(wrapper, { pointerType: "mouse" });
    expect(await screen.findByRole("tooltip")).toHaveTextContent(LONG);
  });

  it("does not mark a field whose text fits", () => {
    render(<Field initial="C:\\apps\\run.exe" />);
    const wrapper = field().parentElement!;
    fireEvent.pointerEnter(wrapper);
    expect(wrapper).not.toHaveAttribute("data-overflowing");
  });
});
