import { FilePlus } from "lucide-react";

/** The full-window invitation to drop, shown while files are dragged over the window. */
export function DropOverlay() {
  return (
    <div
      data-testid="drop-overlay"
      aria-hidden
      className="pointer-events-none fixed inset-0 z-50 flex items-center justify-center border-2 border-dashed border-primary bg-primary/5"
    >
      <div className="flex items-center gap-2 rounded-full border border-primary/40 bg-background/95 px-4 py-2 shadow-lg">
        <FilePlus className="size-4 text-primary" />
        <span className="text-sm font-medium">drop to add a process</span>
      </div>
    </div>
  );
}
