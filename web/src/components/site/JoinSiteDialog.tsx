import { CheckIcon, CopyIcon, ExternalLinkIcon } from "lucide-react";
import { Fragment, useEffect, useRef, useState } from "react";
import { startHelperRun, type HelperEvent, type HelperRun, type PairingPhrase } from "../../lib/agentHelper";
import { errorText, openExternalUrl, type ServerChoice } from "../../lib/host";
import { copyToClipboard } from "../../lib/platform";
import { Button } from "../ui/button";
import { OutputLog } from "../ui/output-log";
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from "../ui/dialog";
import { badgeForHost, serverHost, urlHost } from "../../models/serviceStatusModel";
import { phrasePieces, webLink } from "../../models/webLink";

export const RESTART_WAIT_MS = 45_000;
export const SWITCH_CLICKS = 5;
export const SWITCH_PAUSE_MS = 2_000;
export const COPIED_MS = 2_000;

export interface JoinSiteDialogProps {
  open: boolean;
  /** The pairing server asked for at launch; none for the helper's default. */
  server?: ServerChoice;
  /** The status file reports the machine connected. */
  serviceConnected: boolean;
  onClose: () => void;
  /** Called with the site id once a join run has ended well. */
  onJoined: (siteId: string) => void;
}

type Phase = "starting" | "waiting" | "joined" | "failed";

/** One join run's own view of itself; a cancelled run's reports are ignored. */
interface RunToken {
  cancelled: boolean;
  run: HelperRun | null;
  /** "authorized" or "error" came. */
  ended: boolean;
  /** The site of an "authorized" with no "error" after it. */
  joinedSite: string | null;
}

export function JoinSiteDialog({ open, server, serviceConnected, onClose, onJoined }: JoinSiteDialogProps) {
  const [phase, setPhase] = useState<Phase>("starting");
  const [phrase, setPhrase] = useState<PairingPhrase | null>(null);
  const [status, setStatus] = useState("requesting a pairing phrase");
  const [error, setError] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  const [copyFailed, setCopyFailed] = useState(false);
  const [restarting, setRestarting] = useState(false);
  const [override, setOverride] = useState<ServerChoice | undefined>(undefined);
  const [openFailed, setOpenFailed] = useState(false);

  const serverUsed = override ?? server;
  const onJoinedRef = useRef(onJoined);
  onJoinedRef.current = onJoined;

  useEffect(() => {
    if (!open) {
      setOverride(undefined);
      return;
    }
    const token: RunToken = { cancelled: false, run: null, ended: false, joinedSite: null };
    setPhase("starting");
    setPhrase(null);
    setStatus("requesting a pairing phrase");
    setError(null);
    setCopied(false);
    setCopyFailed(false);
    setRestarting(false);
    setOpenFailed(false);

    const onEvent = (event: HelperEvent) => {
      if (token.cancelled) return;
      switch (event.event) {
        case "phrase":
          setPhrase(event.value);
          setPhase((current) => (current === "starting" || current === "waiting" ? "waiting" : current));
          break;
        case "status":
          setStatus(event.value);
          break;
        case "authorized":
          token.ended = true;
          token.joinedSite = event.value.siteId;
          setPhase("joined");
          setRestarting(event.value.serviceRestarted);
          setStatus(
            event.value.serviceRestarted
              ? "paired — the service is restarting"
              : "paired — this machine will appear on your dashboard shortly",
          );
          break;
        case "error":
          token.ended = true;
          token.joinedSite = null;
          setPhase("failed");
          setError(event.value);
          break;
      }
    };

    startHelperRun("join", { server: serverUsed, onEvent }).then(
      (run) => {
        token.run = run;
        if (token.cancelled) run.cancel();
        void run.completed.then((outcome) => {
          // A join counts once its run has ended with no "error" after the "authorized".
          if (token.joinedSite !== null) onJoinedRef.current(token.joinedSite);
          if (token.cancelled || token.ended) return;
          setPhase("failed");
          setError(outcome.stderr.trim() || "the pairing helper stopped unexpectedly");
        });
      },
      (failure) => {
        if (token.cancelled) return;
        setPhase("failed");
        setError(errorText(failure));
      },
    );

    return () => {
      token.cancelled = true;
      token.run?.cancel();
    };
  }, [open, serverUsed]);

  // Following the service back after the helper restarted it.
  useEffect(() => {
    if (!restarting) return;
    if (serviceConnected) {
      setRestarting(false);
      setStatus("paired — the service is running");
      return;
    }
    const timer = setTimeout(() => {
      setRestarting(false);
      setStatus("paired — the service has not come back yet. restart it from the tray menu.");
    }, RESTART_WAIT_MS);
    return () => clearTimeout(timer);
  }, [restarting, serviceConnected]);

  const timers = useRef<{ clicks: number; clickReset?: ReturnType<typeof setTimeout>; copied?: ReturnType<typeof setTimeout> }>({
    clicks: 0,
  });
  useEffect(
    () => () => {
      clearTimeout(timers.current.clickReset);
      clearTimeout(timers.current.copied);
    },
    [],
  );

  const pairingHost =
    urlHost(phrase?.pairingUrl ?? "") || urlHost(phrase?.verificationUri ?? "") || serverHost(serverUsed ?? "");
  const badge = badgeForHost(pairingHost);
  const switchable = phase === "waiting" || phase === "failed";
  // Only a link the host will open is offered.
  const pairingAddress = webLink(phrase?.pairingUrl ?? "") || webLink(phrase?.verificationUri ?? "");

  const choose = (next: ServerChoice) => {
    if (next !== serverUsed) setOverride(next);
  };

  const countTitleClick = () => {
    if (!switchable) return;
    const t = timers.current;
    clearTimeout(t.clickReset);
    t.clicks += 1;
    if (t.clicks < SWITCH_CLICKS) {
      t.clickReset = setTimeout(() => (t.clicks = 0), SWITCH_PAUSE_MS);
    } else {
      t.clicks = 0;
      choose("dev");
    }
  };

  const copy = () => {
    if (!phrase) return;
    void copyToClipboard(phrase.pairPhrase).then((ok) => {
      const t = timers.current;
      clearTimeout(t.copied);
      setCopied(ok);
      setCopyFailed(!ok);
      if (ok) t.copied = setTimeout(() => setCopied(false), COPIED_MS);
    });
  };

  const openPairingPage = () => {
    if (!pairingAddress) return;
    openExternalUrl(pairingAddress).then(
      () => setOpenFailed(false),
      () => setOpenFailed(true),
    );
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
                onClick={() => switchable && choose("prod")}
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
              onClick={copy}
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
            <Button data-testid="join-open" disabled={!pairingAddress} onClick={openPairingPage}>
              <ExternalLinkIcon />
              {pairingHost ? `open ${pairingHost}/add` : "open pairing page"}
            </Button>
          )}
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}

