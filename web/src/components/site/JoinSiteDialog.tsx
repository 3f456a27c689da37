import { CheckIcon, CopyIcon, ExternalLinkIcon } from "lucide-react";
import { Fragment, useEffect, useRef } from "react";
import { Button } from "../ui/button";
import { OutputLog } from "../ui/output-log";
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from "../ui/dialog";
import { badgeForHost } from "../../models/serviceStatusModel";
import { phrasePieces } from "../../models/webLink";

export const SWITCH_CLICKS = 5;
export const SWITCH_PAUSE_MS = 2_000;

export type JoinPhase = "starting" | "waiting" | "joined" | "failed";

/** The pairing phrase as the dialog shows it. */
export interface JoinPhrase {
  pairPhrase: string;
}

export interface JoinSiteDialogProps {
  open: boolean;
  phase: JoinPhase;
  phrase: JoinPhrase | null;
  status: string;
  /** The failure shown in the "failed" phase. */
  error: string | null;
  copied: boolean;
  copyFailed: boolean;
  /** The pairing page could not be opened in a browser. */
  openFailed: boolean;
  /** The host the machine is approved at; empty when unknown. */
  pairingHost: string;
  canOpenPairingPage: boolean;
  onClose: () => void;
  /** Asks for another pairing server (the hidden switch and the badge). */
  onChooseServer: (server: "dev" | "prod") => void;
  onCopyPhrase: () => void;
  onOpenPairingPage: () => void;
}

export function JoinSiteDialog({
  open,
  phase,
  phrase,
  status,
  error,
  copied,
  copyFailed,
  openFailed,
  pairingHost,
  canOpenPairingPage,
  onClose,
  onChooseServer,
  onCopyPhrase,
  onOpenPairingPage,
}: JoinSiteDialogProps) {
  const clicks = useRef<{ count: number; reset?: ReturnType<typeof setTimeout> }>({ count: 0 });
  useEffect(() => () => clearTimeout(clicks.current.reset), []);

  const badge = badgeForHost(pairingHost);
  const switchable = phase === "waiting" || phase === "failed";

  const countTitleClick = () => {
    if (!switchable) return;
    const c = clicks.current;
    clearTimeout(c.reset);
    c.count += 1;
    if (c.count < SWITCH_CLICKS) {
      c.reset = setTimeout(() => (c.count = 0), SWITCH_PAUSE_MS);
    } else {
      c.count = 0;
      onChooseServer("dev");
    }
  };

  const hostText = (before: string, after: string) => (
    <>
      {before}
      <span className="font-mono">{pairingHost}</span>
      {after}
    </>
  );
  const description =
    phase === "joined"
      ? pairingHost
        ? hostText("it will appear on your dashboard at ", " shortly.")
        : "it will appear on your dashboard shortly."
      : pairingHost
        ? hostText("approve this machine at ", "/add — from here or from any other device.")
        : "approve this machine from here or from any other device.";

  const finished = phase === "joined" || phase === "failed";

  return (
    <Dialog open={open} onOpenChange={(next) => !next && onClose()}>
      <DialogContent data-testid="join-site-dialog" className="max-w-[28rem] sm:max-w-[28rem]">
        <DialogHeader>
          <div className="flex items-center gap-2">
            <DialogTitle className="select-none" onClick={countTitleClick}>
              join a site
            </DialogTitle>
            {badge && (
              <button
                type="button"
                tabIndex={-1}
                data-testid="join-environment"
                onClick={() => switchable && onChooseServer("prod")}
                className="rounded-sm border border-warning-border/75 bg-warning-surface px-1.5 py-px font-mono text-[10px] font-medium text-warning"
              >
                {badge}
              </button>
            )}
          </div>
          <DialogDescription>{description}</DialogDescription>
        </DialogHeader>

        {phase === "failed" && error ? (
          <div role="alert" data-testid="join-error" className="rounded-md border border-destructive/40 bg-destructive/10 p-3">
            <p className="text-sm font-medium text-destructive">pairing failed</p>
            <OutputLog testId="join-error-text" className="mt-1" text={error} />
          </div>
        ) : phase === "joined" ? (
          <p data-testid="join-status" className="text-sm text-success">
            {status}
          </p>
        ) : (
          <div className="flex flex-col items-center gap-2">
            <button
              type="button"
              data-testid="join-phrase"
              disabled={!phrase}
              onClick={onCopyPhrase}
              className="btn-sweep flex w-full items-center justify-center gap-3 rounded-md bg-card-sunken px-4 py-4 font-mono text-2xl font-semibold text-primary disabled:cursor-default"
            >
              <span className="min-w-0 break-normal">
                {phrase
                  ? phrasePieces(phrase.pairPhrase).map((piece, index) => (
                      <Fragment key={index}>
                        <span className="whitespace-nowrap">{piece}</span>
                        <wbr />
                      </Fragment>
                    ))
                  : "…"}
              </span>
              {phrase &&
                (copied ? (
                  <CheckIcon aria-hidden className="size-5 shrink-0 text-success" />
                ) : (
                  <CopyIcon aria-hidden className="size-5 shrink-0 opacity-70" />
                ))}
            </button>
            <p data-testid="join-hint" className="text-center text-xs text-muted-foreground">
              {!phrase
                ? "asking quarvel…"
                : copied
                  ? "copied to clipboard"
                  : copyFailed
                    ? "could not copy — type the phrase in instead"
                    : "click to copy"}
            </p>
            <p data-testid="join-status" className="text-center text-sm text-warning">
              {status}
            </p>
            {phase === "waiting" && openFailed && (
              <p data-testid="join-open-failed" className="text-center text-xs text-muted-foreground">
                could not open a browser on this machine — use the phrase from another device
              </p>
            )}
          </div>
        )}

        <DialogFooter>
          <Button variant="outline" onClick={onClose}>
            {finished ? "close" : "cancel"}
          </Button>
          {phase === "waiting" && (
            <Button data-testid="join-open" disabled={!canOpenPairingPage} onClick={onOpenPairingPage}>
              <ExternalLinkIcon />
              {pairingHost ? `open ${pairingHost}/add` : "open pairing page"}
            </Button>
          )}
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}

