import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { FakeHost, flushPromises, installFakeHost, removeFakeHost } from "../lib/host.testing";
import { DEFAULT_DETAIL_SECTIONS, useDetailSections } from "./useDetailSections";

let fake: FakeHost;

beforeEach(() => {
  fake = installFakeHost();
});

afterEach(() => {
  removeFakeHost();
});

/** A host answer the test releases by hand. */
function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

describe("useDetailSections", () => {
  it("starts with the defaults and takes the remembered state", async () => {
    fake.on("detail_sections", () => ({ whatToRun: false, whenToRun: true, howToRun: true }));
    const { result } = renderHook(() => useDetailSections());
    expect(result.current.sections).toEqual(DEFAULT_DETAIL_SECTIONS);
    await act(() => flushPromises());
    expect(result.current.sections).toEqual({ whatToRun: false, whenToRun: true, howToRun: true });
    expect(fake.callsOf("detail_sections")).toHaveLength(1);
  });

  it("ignores the remembered state when a toggle came first", async () => {
    const answer = deferred<unknown>();
    fake.on("detail_sections", () => answer.promise);
    fake.on("set_detail_section", (args) => args.open);
    const { result } = renderHook(() => useDetailSections());

    act(() => result.current.toggle("howToRun", true));
    answer.resolve({ whatToRun: false, whenToRun: false, howToRun: false });
    await act(() => flushPromises());

    expect(result.current.sections).toEqual({ whatToRun: true, whenToRun: true, howToRun: true });
  });

  it("keeps the defaults when the host fails", async () => {
    fake.on("detail_sections", () => {
      throw "could not read layout";
    });
    const { result } = renderHook(() => useDetailSections());
    await act(() => flushPromises());
    expect(result.current.sections).toEqual(DEFAULT_DETAIL_SECTIONS);
  });

  it("sets a section at once and sends it to the host, ignoring a failure", async () => {
    fake.on("detail_sections", () => DEFAULT_DETAIL_SECTIONS);
    fake.on("set_detail_section", () => {
      throw "could not save the section state: disk full";
    });
    const { result } = renderHook(() => useDetailSections());
    await act(() => flushPromises());

    act(() => result.current.toggle("whatToRun", false));
    expect(result.current.sections.whatToRun).toBe(false);
    await act(() => flushPromises());

    expect(fake.callsOf("set_detail_section").map((c) => c.args)).toEqual([{ section: "whatToRun", open: false }]);
    expect(result.current.sections).toEqual({ whatToRun: false, whenToRun: true, howToRun: false });
  });
});
