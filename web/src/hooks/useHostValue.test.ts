import { act, renderHook } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { askHost, useHostValue } from "./useHostValue";

const decodeCount = (answer: unknown) => (typeof answer === "number" ? answer : undefined);

/** A host question whose answer the test gives when it wants. */
function pending() {
  let answer!: (value: unknown) => void;
  let fail!: (error: unknown) => void;
  const query = vi.fn(
    () =>
      new Promise<unknown>((resolve, reject) => {
        answer = resolve;
        fail = reject;
      }),
  );
  return { query, answer: (value: unknown) => act(async () => answer(value)), fail: (e: unknown) => act(async () => fail(e)) };
}

describe("askHost", () => {
  it.each([
    ["a usable answer", () => Promise.resolve(7), 7],
    ["an answer that does not decode", () => Promise.resolve("seven"), -1],
    ["a failed question", () => Promise.reject(new Error("no such command")), -1],
  ])("gives %s as %s", async (_, query, expected) => {
    await expect(askHost(query, decodeCount, -1)).resolves.toBe(expected);
  });
});

describe("useHostValue", () => {
  it("shows the fallback until the host answers, then the decoded answer, asking once", async () => {
    const host = pending();
    const { result, rerender } = renderHook(() => useHostValue(host.query, decodeCount, 0));
    expect(result.current[0]).toBe(0);
    await host.answer(5);
    expect(result.current[0]).toBe(5);
    rerender();
    expect(host.query).toHaveBeenCalledTimes(1);
  });

  it("keeps the fallback for a failed question or an answer that does not decode", async () => {
    const failing = pending();
    const failed = renderHook(() => useHostValue(failing.query, decodeCount, 3));
    await failing.fail("no layout memory");
    expect(failed.result.current[0]).toBe(3);

    const odd = pending();
    const wrong = renderHook(() => useHostValue(odd.query, decodeCount, 3));
    await odd.answer("five");
    expect(wrong.result.current[0]).toBe(3);
  });

  it("drops an answer that arrives after the component is gone", async () => {
    const host = pending();
    const decode = vi.fn(decodeCount);
    const { unmount } = renderHook(() => useHostValue(host.query, decode, 0));
    unmount();
    await host.answer(9);
    expect(decode).not.toHaveBeenCalled();
  });

  it("keeps a value set while the host was answering", async () => {
    const host = pending();
    const { result } = renderHook(() => useHostValue(host.query, decodeCount, 0));
    act(() => result.current[1]((n) => n + 2));
    await host.answer(40);
    expect(result.current[0]).toBe(2);
  });
});
