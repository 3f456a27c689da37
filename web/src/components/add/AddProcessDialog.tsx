import { FileSearch } from "lucide-react";
import { useRef, type ReactNode } from "react";
import { kindPhrase, type DropCard, type DropEntry } from "../../models/dropCard";
import { platformTexts } from "../../lib/runningPlatform";
import { Button } from "../ui/button";
import { ErrorAlert, NoticeAlert } from "../ui/alert";
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from "../ui/dialog";
import { Input } from "../ui/input";

export interface AddProcessDialogProps {
  /** The first queued card; the dialog is open while there is one. */
  card: DropCard | null | undefined;
  /** How many cards are queued, this one included. */
  remaining: number;
  blockedReason: string | undefined;
  onChange: (fields: Partial<DropEntry>) => void;
  onConfirm: () => void;
  onSkip: () => void;
  /** Asks for the card's program through the file picker. */
  onBrowse: () => void;
}

export function waitingText(remaining: number): string | null {
  const more = remaining - 1;
  if (more < 1) return null;
  return more === 1 ? "1 more file is waiting." : `${more} more files are waiting.`;
}

function Row({ label, children }: { label: string; children: ReactNode }) {
  return (
    <>
      <span className="pt-1.5 text-right text-sm text-muted-foreground">{label}</span>
      <div className="flex min-w-0 items-center gap-2">{children}</div>
    </>
  );
}

function ReadOnlyLine({ value }: { value: string }) {
  return (
    <span title={value} className="min-w-0 truncate pt-1.5 font-mono text-xs text-muted-foreground">
      {value}
    </span>
  );
}

/** Confirms or skips the first dropped file, with its name and, when needed, its program corrected. */
export function AddProcessDialog({ card, remaining, blockedReason, onChange, onConfirm, onSkip, onBrowse }: AddProcessDialogProps) {
  const nameField = useRef<HTMLInputElement>(null);
  const texts = platformTexts();
  const waiting = waitingText(remaining);

  return (
    <Dialog open={!!card} onOpenChange={(open) => !open && onSkip()}>
      <DialogContent
        data-testid="drop-confirm"
        showCloseButton={false}
        className="sm:max-w-[32rem]"
        onOpenAutoFocus={(event) => {
          event.preventDefault();
          nameField.current?.focus();
        }}
      >
        {card && (
          <>
            <DialogHeader>
              <DialogTitle>add process</DialogTitle>
              <DialogDescription>
                quarvel read this as {kindPhrase(card.kind)}.
                {waiting && <span data-testid="drop-remaining"> {waiting}</span>}
              </DialogDescription>
            </DialogHeader>

            <div className="grid grid-cols-[5rem_minmax(0,1fr)] gap-3">
              <Row label="name">
                <Input
                  ref={nameField}
                  data-testid="drop-name"
                  value={card.entry.name}
                  onChange={(event) => onChange({ name: event.target.value })}
                  onKeyDown={(event) => {
                    if (event.key !== "Enter") return;
                    event.preventDefault();
                    if (!blockedReason) onConfirm();
                  }}
                />
              </Row>
              <Row label={texts.label}>
                {card.needsInput.includes("exe_path") ? (
                  <>
                    <Button
                      variant="outline"
                      size="icon"
                      aria-label={texts.browseAria}
                      className="shrink-0"
                      onClick={onBrowse}
                    >
                      <FileSearch />
                    </Button>
                    <Input
                      data-testid="drop-exe"
                      className="font-mono"
                      placeholder="the program that should open this file"
                      value={card.entry.exe_path}
                      onChange={(event) => onChange({ exe_path: event.target.value })}
                    />
                  </>
                ) : (
                  <ReadOnlyLine value={card.entry.exe_path} />
                )}
              </Row>
              {card.entry.file_path !== "" && (
                <Row label="path / args">
                  <ReadOnlyLine value={card.entry.file_path} />
                </Row>
              )}
              <Row label="cwd">
                <ReadOnlyLine value={card.entry.cwd} />
              </Row>
            </div>

            {card.warnings.map((warning) => (
              <NoticeAlert key={warning} testId="drop-warning">
                <p className="text-sm">{warning}</p>
              </NoticeAlert>
            ))}
            <ErrorAlert message={blockedReason} />
            <p className="text-sm text-muted-foreground">
              it is added with its launch mode off — set that once you have checked it.
            </p>

            <DialogFooter>
              <Button variant="outline" onClick={onSkip}>
                skip
              </Button>
              <Button disabled={!!blockedReason} onClick={onConfirm}>
                add process
              </Button>
            </DialogFooter>
          </>
        )}
      </DialogContent>
    </Dialog>
  );
}
