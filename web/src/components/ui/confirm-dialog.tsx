import { useEffect, useRef, useState, type ReactNode } from "react";
import { Button } from "./button";
import {
  Dialog,
  DialogContent,
  DialogDescription,
  DialogFooter,
  DialogHeader,
  DialogTitle,
} from "./dialog";

/** A view's request for a confirmation, shown by the page shell's `ConfirmDialog`. */
export interface ConfirmRequest {
  title: ReactNode;
  description: ReactNode;
  confirmLabel: string;
  /** Confirm with the destructive button look. */
  destructive: boolean;
  onConfirm: () => void;
}

export interface ConfirmDialogProps {
  /** Open while a request is given. */
  request: ConfirmRequest | null | undefined;
  /** Called once the dialog is done with the request: confirmed, cancelled or dismissed. */
  onClose: () => void;
}

export function ConfirmDialog({ request, onClose }: ConfirmDialogProps) {
  // The last request stays on screen while the dialog animates out.
  const [shown, setShown] = useState(request ?? null);
  if (request && request !== shown) setShown(request);

  // A request is settled at most once, so a second click during the close cannot confirm again.
  const settled = useRef<ConfirmRequest | null>(null);
  useEffect(() => {
    if (!request) settled.current = null;
  }, [request]);

  const settle = (confirmed: boolean) => {
    if (!request || settled.current === request) return;
    settled.current = request;
    try {
      if (confirmed) request.onConfirm();
    } finally {
      onClose();
    }
  };

  return (
    <Dialog open={!!request} onOpenChange={(open) => !open && settle(false)}>
      <DialogContent showCloseButton={false} className="max-w-sm sm:max-w-sm">
        <DialogHeader>
          <DialogTitle>{shown?.title}</DialogTitle>
          <DialogDescription>{shown?.description}</DialogDescription>
        </DialogHeader>
        <DialogFooter>
          <Button variant="outline" onClick={() => settle(false)}>
            cancel
          </Button>
          <Button variant={shown?.destructive ? "destructive" : "default"} onClick={() => settle(true)}>
            {shown?.confirmLabel}
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
