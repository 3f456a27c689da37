// Small pieces the page's document stores share: a queue that runs tasks strictly one
// after another, a guard that lets only the newest read land, and a state cell React can
// subscribe to.

/** Runs each task once every task queued before it has completed or failed. */
export function createSerialQueue() {
  let tail: Promise<unknown> = Promise.resolve();
  return function enqueue<T>(task: () => Promise<T> | T): Promise<T> {
    const result = tail.then(task);
    tail = result.catch(() => undefined);
    return result;
  };
}

/**
 * Orders results that may arrive out of order (commands run on several host threads).
 * `begin()` is called when a read or write is sent; the check it returns, called when the
 * answer is there, is true when no operation begun later has landed yet, and then marks
 * this one as landed. An answer older than what the store holds is dropped, so the store
 * ends at what the newest operation saw. A failed write is never checked: it lands nothing.
 */
export function createLatestGuard() {
  let begun = 0;
  let landed = 0;
  return function begin(): () => boolean {
    const ticket = ++begun;
    return () => {
      if (ticket < landed) return false;
      landed = ticket;
      return true;
    };
  };
}

export interface StateCell<S> {
  get(): S;
  set(patch: Partial<S>): void;
  subscribe(listener: () => void): () => void;
}

export function createStateCell<S extends object>(initial: S): StateCell<S> {
  let state = initial;
  const listeners = new Set<() => void>();
  return {
    get: () => state,
    set(patch) {
      state = { ...state, ...patch };
      for (const listener of [...listeners]) listener();
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}
