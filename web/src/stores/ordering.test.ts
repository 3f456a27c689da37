// Reads and writes answered out of order (the host runs commands on several threads): each
// store must end at what the newest operation saw, never at a late answer of an older one.
import { describe, expect, it } from "vitest";
import { flushPromises } from "../lib/host.testing";
import { createAppStatesStore } from "./appStatesStore";
import { createConfigStore } from "./configStore";

interface Pending {
  kind: "read" | "write";
  doc?: unknown;
  answer(value?: unknown): void;
  fail(error: Error): void;
}

/** IO whose every read and write waits until the test answers it. */
function heldIo() {
  const calls: Pending[] = [];
  const hold = (kind: Pending["kind"], doc?: unknown) =>
    new Promise<unknown>((resolve, reject) => calls.push({ kind, doc, answer: resolve, fail: reject }));
  return {
    calls,
    io: { read: () => hold("read"), write: (doc: unknown) => hold("write", doc) },
    /** The oldest unanswered call of that kind. */
    next(kind: Pending["kind"]): Pending {
      const call = calls.find((c) => c.kind === kind);
      if (!call) throw new Error(`no ${kind} is waiting`);
      calls.splice(calls.indexOf(call), 1);
      return call;
    },
  };
}

const doc = (n: number) => ({ "100": { id: "p", status: "RUNNING", timestamp: n } });

// One row per store, each reduced to: reload, mutate (writing `doc(n)`) and what it shows.
const stores = [
  {
    name: "configuration store",
    make: (io: ReturnType<typeof heldIo>["io"]) => {
      const store = createConfigStore(io as never);
      return {
        reload: () => store.reload(),
        mutate: (n: number) => store.mutate(() => doc(n) as never),
        shown: () => store.getState().config,
        state: () => store.getState(),
      };
    },
  },
  {
    name: "run-state store",
    make: (io: ReturnType<typeof heldIo>["io"]) => {
      const store = createAppStatesStore(io);
      return {
        reload: () => store.reload(),
        mutate: (n: number) => store.mutate(() => doc(n)),
        shown: () => store.getState().states,
        state: () => store.getState(),
      };
    },
  },
];

describe.each(stores)("$name", ({ make }) => {
  it("drops a reload answered after a newer reload", async () => {
    const held = heldIo();
    const store = make(held.io);
    const older = store.reload();
    const newer = store.reload();
    const [first, second] = [held.next("read"), held.next("read")];
    second.answer(doc(2));
    await newer;
    first.answer(doc(1));
    await older;
    expect(store.shown()).toEqual(doc(2));
  });

  it("drops a reload begun before a write and answered after it", async () => {
    const held = heldIo();
    const store = make(held.io);
    const reload = store.reload(); // reads the file as it was before the write
    const stale = held.next("read");
    const mutation = store.mutate(3);
    await flushPromises();
    held.next("read").answer(doc(1)); // the mutation's own fresh read
    await flushPromises();
    held.next("write").answer({});
    await mutation;
    expect(store.shown()).toEqual(doc(3));
    stale.answer(doc(1));
    await reload;
    expect(store.shown()).toEqual(doc(3));
  });

  it("drops a write's result once a reload begun after it has landed", async () => {
    const held = heldIo();
    const store = make(held.io);
    const mutation = store.mutate(3);
    await flushPromises();
    held.next("read").answer(doc(1));
    await flushPromises();
    const write = held.next("write");
    const reload = store.reload(); // sees what another program wrote after ours
    held.next("read").answer(doc(4));
    await reload;
    write.answer({});
    await mutation;
    expect(store.shown()).toEqual(doc(4));
  });

  it("a failed newer write does not hold back an older reload", async () => {
    const held = heldIo();
    const store = make(held.io);
    const reload = store.reload();
    const first = held.next("read");
    const mutation = store.mutate(3).catch((error: Error) => error.message);
    await flushPromises();
    held.next("read").answer(doc(1));
    await flushPromises();
    held.next("write").fail(new Error("access denied"));
    expect(await mutation).toBe("access denied");
    first.answer(doc(1));
    await reload;
    expect(store.shown()).toEqual(doc(1));
    expect(store.state().error).toBeNull();
  });

  it("a failed reload answered after a newer one leaves the newer content and no error", async () => {
    const held = heldIo();
    const store = make(held.io);
    const older = store.reload();
    const newer = store.reload();
    const [first, second] = [held.next("read"), held.next("read")];
    second.answer(doc(2));
    await newer;
    first.fail(new Error("busy"));
    await older;
    expect(store.shown()).toEqual(doc(2));
    expect(store.state().error).toBeNull();
  });
});
