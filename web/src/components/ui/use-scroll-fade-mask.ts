import { useCallback, useEffect, useRef, type MutableRefObject, type RefCallback } from "react";

/** Deepest fade, in CSS pixels. */
export const SCROLL_FADE_MAX = 24;

/** The mask for a container scrolled by `scrollTop`; none at the very top. */
export function scrollFadeMask(scrollTop: number): string | null {
  if (!(scrollTop > 0)) return null;
  const depth = Math.min(scrollTop, SCROLL_FADE_MAX);
  return `linear-gradient(to bottom, transparent 0px, black ${depth}px)`;
}

function applyScrollFade(element: HTMLElement) {
  const mask = scrollFadeMask(element.scrollTop);
  // The desktop's engine knows only the prefixed property.
  element.style.setProperty("-webkit-mask-image", mask);
  element.style.setProperty("mask-image", mask);
}

/**
 * Fades the top edge of a scroll container by as much as it is scrolled (at most 24 px).
 * Attach the returned ref to the container; `external`, when given, is kept pointing at it.
 */
export function useScrollFadeMask<T extends HTMLElement = HTMLDivElement>(
  external?: MutableRefObject<T | null> | null,
): RefCallback<T> {
  const attached = useRef<{ element: T; onScroll: () => void } | null>(null);

  const ref = useCallback(
    (element: T | null) => {
      const previous = attached.current;
      if (previous) {
        previous.element.removeEventListener("scroll", previous.onScroll);
        attached.current = null;
        if (external) external.current = null;
      }
      if (element) {
        const onScroll = () => applyScrollFade(element);
        element.addEventListener("scroll", onScroll, { passive: true });
        attached.current = { element, onScroll };
        if (external) external.current = element;
        applyScrollFade(element);
      }
    },
    [external],
  );

  // Content changes can move the scroll position without a scroll event.
  useEffect(() => {
    if (attached.current) applyScrollFade(attached.current.element);
  });

  return ref;
}
