import { useCallback, type Ref } from "react";

function setRef<T>(ref: Ref<T> | undefined, value: T | null) {
  if (typeof ref === "function") ref(value);
  else if (ref) (ref as { current: T | null }).current = value;
}

/** One callback ref that feeds every given ref. */
export function useComposedRefs<T>(...refs: (Ref<T> | undefined)[]) {
  return useCallback((node: T | null) => refs.forEach((ref) => setRef(ref, node)), refs);
}
