// A value the page asks the host for once: shown as `fallback` until the answer is there,
// then as the decoded answer. A failed question, or an answer that does not decode, keeps
// the fallback.

import { useCallback, useEffect, useRef, useState, type Dispatch, type SetStateAction } from "react";

/** `decode` gives undefined for an answer it cannot use. */
export type HostDecode<T> = (answer: unknown) => T | undefined;

/** Asks the host once and resolves with the decoded answer, or `fallback`; never rejects. */
export async function askHost<T>(query: () => Promise<unknown>, decode: HostDecode<T>, fallback: T): Promise<T> {
  try {
    const value = decode(await query());
    return value === undefined ? fallback : value;
  } catch {
    return fallback;
  }
}

/**
 * Asks the host once when the component mounts. An answer that arrives after the component
 * is gone, or after the value was set here, is dropped: a change the user made while the
 * host was answering wins over what the host remembered.
 */
export function useHostValue<T>(
  query: () => Promise<unknown>,
  decode: HostDecode<T>,
  fallback: T,
): [T, Dispatch<SetStateAction<T>>] {
  const [value, setValue] = useState<T>(fallback);
  const setHere = useRef(false);
  const asked = useRef({ query, decode });
  asked.current = { query, decode };

  useEffect(() => {
    let gone = false;
    const { query: ask, decode: read } = asked.current;
    ask().then(
      (answer) => {
        if (gone || setHere.current) return;
        const decoded = read(answer);
        if (decoded !== undefined) setValue(decoded);
      },
      () => undefined,
    );
    return () => {
      gone = true;
    };
  }, []);

  const set = useCallback<Dispatch<SetStateAction<T>>>((next) => {
    setHere.current = true;
    setValue(next);
  }, []);

  return [value, set];
}
