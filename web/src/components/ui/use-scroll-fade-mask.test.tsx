import "@testing-library/jest-dom/vitest";
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useRef, type MutableRefObject } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { scrollFadeMask, useScrollFadeMask } from "./use-scroll-fade-mask";

afterEach(cleanup);

describe("scrollFadeMask", () => {
  it.each([
    [0, null],
    [-8, null],
    [10, "linear-gradient(to bottom, transparent 0px, black 10px)"],
    [24, "linear-gradient(to bottom, transparent 0px, black 24px)"],
    [100, "linear-gradient(to bottom, transparent 0px, black 24px)"],
    [2.5, "linear-gradient(to bottom, transparent 0px, black 2.5px)"],
  ])("scrolled by %s px gives %s", (scrollTop, mask) => {
    expect(scrollFadeMask(scrollTop)).toBe(mask);
  });
});

function List({ show = true, external }: { show?: boolean; external?: MutableRefObject<HTMLDivElement | null> }) {
  const ref = useScrollFadeMask(external);
  return show ? <div ref={ref} data-testid="list" /> : null;
}

function Holder({ show, seen }: { show: boolean; seen: (ref: MutableRefObject<HTMLDivElement | null>) => void }) {
  const external = useRef<HTMLDivElement | null>(null);
  seen(external);
  return <List show={show} external={external} />;
}

const maskOf = (element: HTMLElement) => element.style.getPropertyValue("mask-image");

describe("useScrollFadeMask", () => {
  it("follows the container's scroll position", () => {
    render(<List />);
    const list = screen.getByTestId("list");
    expect(maskOf(list)).toBe("");
    list.scrollTop = 10;
    fireEvent.scroll(list);
    expect(maskOf(list)).toContain("black 10px");
    list.scrollTop = 100;
    fireEvent.scroll(list);
    expect(maskOf(list)).toContain("black 24px");
    list.scrollTop = 0;
    fireEvent.scroll(list);
    expect(maskOf(list)).toBe("");
  });

  it("recomputes after a render without a scroll event", () => {
    const { rerender } = render(<List />);
    const list = screen.getByTestId("list");
    list.scrollTop = 12;
    rerender(<List />);
    expect(maskOf(list)).toContain("black 12px");
  });

  it("listens passively while attached, and detaching removes the listener and clears the external ref", () => {
    const add = vi.spyOn(HTMLElement.prototype, "addEventListener");
    const remove = vi.spyOn(HTMLElement.prototype, "removeEventListener");
    let external: MutableRefObject<HTMLDivElement | null> | undefined;
    const { rerender } = render(<Holder show seen={(ref) => (external = ref)} />);
    const list = screen.getByTestId("list");
    expect(external?.current).toBe(list);
    const onList = add.mock.calls.filter((_, i) => add.mock.contexts[i] === list);
    expect(onList).toEqual([["scroll", expect.any(Function), { passive: true }]]);
    const listener = onList[0][1];

    rerender(<Holder show={false} seen={(ref) => (external = ref)} />);
    expect(remove).toHaveBeenCalledWith("scroll", listener);
    expect(external?.current).toBeNull();
    add.mockRestore();
    remove.mockRestore();
  });
});
