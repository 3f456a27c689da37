import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { useArgvFlag } from "../lib/host";
import { FakeHost, flushPromises, installFakeHost, removeFakeHost } from "../lib/host.testing";
import { useOpenDialog } from "./useOpenDialog";

let fake: FakeHost;

beforeEach(() => {
  fake = installFakeHost();
  fake.on("launch_args", () => ["quarvel-desktop.exe"]);
});

afterEach(() => removeFakeHost());

function setup(initialHold = false) {
  return renderHook(
    ({ hold }) => {
      const pair = useArgvFlag("--pair");
      return { pair, dialogs: useOpenDialog(pair, hold) };
    },
    { initialProps: { hold: initialHold } },
  );
}

describe("useOpenDialog", () => {
  it("opens the join dialog for a launch with --pair", async () => {
    fake.on("launch_args", () => ["quarvel-desktop.exe", "--pair", "--server", "dev"]);
    const { result } = setup();
    await act(() => flushPromises());
    expect(result.current.dialogs.open).toBe("join");
  });

  it("lets a second start with --pair replace the open dialog, and closing the join dialog forgets the request", async () => {
    const { result } = setup();
    await act(() => flushPromises());
    expect(result.current.dialogs.open).toBeNull();

    act(() => result.current.dialogs.show("report"));
    expect(result.current.dialogs.open).toBe("report");
    act(() => fake.emit("quarvel://second-instance", { argv: ["x.exe", "--pair"], cwd: "C:\\" }));
    expect(result.current.dialogs.open).toBe("join");

    act(() => result.current.dialogs.closeJoin());
    expect(result.current.dialogs.open).toBeNull();
    expect(result.current.pair.armed).toBe(false);

    // The same request again opens it again.
    act(() => fake.emit("quarvel://second-instance", { argv: ["x.exe", "--pair"], cwd: "C:\\" }));
    expect(result.current.dialogs.open).toBe("join");
  });

  it("keeps a sending report open: a second start with --pair, or another dialog, waits until the hold ends", async () => {
    const { result, rerender } = setup();
    await act(() => flushPromises());
    act(() => result.current.dialogs.show("report"));
    rerender({ hold: true });

    act(() => fake.emit("quarvel://second-instance", { argv: ["x.exe", "--pair"], cwd: "C:\\" }));
    expect(result.current.dialogs.open).toBe("report");
    act(() => result.current.dialogs.show("leave"));
    act(() => result.current.dialogs.show("join"));
    expect(result.current.dialogs.open).toBe("report");

    // A sent report closes itself while still holding; the join dialog follows once sending ends.
    act(() => result.current.dialogs.close());
    expect(result.current.dialogs.open).toBeNull();
    rerender({ hold: false });
    expect(result.current.dialogs.open).toBe("join");
    act(() => result.current.dialogs.closeJoin());
    rerender({ hold: false });
    expect(result.current.dialogs.open).toBeNull();
  });
});
