// Whether files are being dragged over the window, from the shell's drag-and-drop events;
// a drop hands its paths to the newest callback.

import { useEffect, useRef, useState } from "react";
import { isRowDragging } from "../models/rowDrag";
import {
  DRAG_DROP,
  DRAG_ENTER,
  DRAG_LEAVE,
  DRAG_OVER,
  listen,
  type DragDropPayload,
  type UnlistenFn,
} from "../lib/shell";

export function useDragDrop(onDrop: (paths: string[]) => void): boolean {
  const [dragging, setDragging] = useState(false);
  const latest = useRef(onDrop);
  latest.current = onDrop;

  useEffect(() => {
    let gone = false;
    const unlisteners: UnlistenFn[] = [];

    const keep = (pending: Promise<UnlistenFn>) =>
      pending.then(
        (unlisten) => (gone ? unlisten() : unlisteners.push(unlisten)),
        () => undefined, // no drag tracking without the events
      );

    keep(listen(DRAG_LEAVE, () => setDragging(false)));
    keep(
      listen(DRAG_ENTER, () => {
        if (!isRowDragging()) setDragging(true);
      }),
    );
    keep(
      listen(DRAG_OVER, () => {
        if (!isRowDragging()) setDragging(true);
      }),
    );
    keep(
      listen<DragDropPayload>(DRAG_DROP, (payload) => {
        if (isRowDragging()) return;
        setDragging(false);
        const paths = Array.isArray(payload?.paths) ? payload.paths.filter((p) => typeof p === "string") : [];
        if (paths.length > 0) latest.current(paths);
      }),
    );

    return () => {
      gone = true;
      for (const unlisten of unlisteners.splice(0)) unlisten();
    };
  }, []);

  return dragging;
}
