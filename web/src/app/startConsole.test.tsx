import "@testing-library/jest-dom/vitest";
import { act } from "@testing-library/react";
import type { Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { useForcedAppearance } from "../components/shell/Appearance";
import { FakeHost, flushPromises, installFakeHost, removeFakeHost } from "../lib/host.testing";
import { startConsole } from "./startConsole";

let fake: FakeHost;
let container: HTMLElement;
let root: Root | undefined;

/** Records the root element's class at the moment each frame's page renders. */
const frames: string[] = [];
function Page() {
  frames.push(`${useForcedAppearance()}:${document.documentElement.className}`);
  return <p data-testid="page">page</p>;
}

beforeEach(() => {
  fake = installFakeHost();
  document.documentElement.className = "dark scroll-smooth";
  document.documentElement.style.colorScheme = "";
  container = document.createElement("div");
  container.id = "root";
  document.body.appendChild(container);
  frames.length = 0;
});

afterEach(() => {
  act(() => root?.unmount());
  root = undefined;
  container.remove();
  removeFakeHost();
});

async function start() {
  await act(async () => {
    root = await startConsole(container, <Page />);
  });
  await act(() => flushPromises());
}

describe("startConsole", () => {
  it("draws nothing until the host answers, then the first frame in the host's appearance", async () => {
    let answer!: (value: string) => void;
    fake.on("resolved_appearance", () => new Promise((resolve) => (answer = resolve)));
    let started!: Promise<Root>;
    act(() => {
      started = startConsole(container, <Page />);
    });
    await act(() => flushPromises());
    expect(container).toBeEmptyDOMElement();
    expect(document.documentElement).toHaveClass("dark");

    await act(async () => {
      answer("light");
      root = await started;
    });
    expect(container.querySelector('[data-testid="page"]')).not.toBeNull();
    expect(frames[0]).toMatch(/^light:/);
    expect(document.documentElement).toHaveClass("light", "scroll-smooth");
    expect(document.documentElement).not.toHaveClass("dark");
    expect(document.documentElement.style.colorScheme).toBe("light");
  });

  it.each([
    ["a failure", () => {
      throw "no window";
    }],
    ["an unknown answer", () => "sepia"],
  ])("starts dark after %s", async (_, answer) => {
    fake.on("resolved_appearance", answer);
    await start();
    expect(frames[0]).toMatch(/^dark:/);
    expect(document.documentElement).toHaveClass("dark");
  });

  it("follows the host's later answers, switching with transitions held off", async () => {
    fake.on("resolved_appearance", () => "light");
    await start();
    expect(fake.listenerCount("appearance-resolved")).toBe(1);

    // Whether transitions were held off at the moment the class changed.
    const heldAtSwitch: boolean[] = [];
    const observer = new MutationObserver(() =>
      heldAtSwitch.push(document.head.querySelector("style[data-theme-switch]") !== null),
    );
    observer.observe(document.documentElement, { attributes: true, attributeFilter: ["class"] });

    await act(async () => fake.emit("appearance-resolved", "dark"));
    await act(() => flushPromises());
    observer.disconnect();
    expect(document.documentElement).toHaveClass("dark");
    expect(document.documentElement).not.toHaveClass("light");
    expect(document.documentElement.style.colorScheme).toBe("dark");
    expect(heldAtSwitch.length).toBeGreaterThan(0);
    expect(heldAtSwitch.every(Boolean)).toBe(true);
    await act(() => new Promise((resolve) => setTimeout(resolve, 5)));
    expect(document.head.querySelector("style[data-theme-switch]")).toBeNull();

    await act(async () => fake.emit("appearance-resolved", "mauve"));
    expect(document.documentElement).toHaveClass("dark");

    act(() => root!.unmount());
    root = undefined;
    await act(() => flushPromises());
    expect(fake.listenerCount("appearance-resolved")).toBe(0);
  });
});
