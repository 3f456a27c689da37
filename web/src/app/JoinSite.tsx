// The site-join dialog wired to the agent's helper: one join run per opening, the pairing
// page opened through the host, the phrase copied to the clipboard.

import { useEffect, useRef, useState } from "react";
import { startHelperRun, type HelperEvent, type HelperRun, type PairingPhrase } from "../lib/agentHelper";
import { errorText, openExternalUrl, type ServerChoice } from "../lib/host";
import { copyToClipboard } from "../lib/platform";
import { serverHost, urlHost } from "../models/serviceStatusModel";
import { webLink } from "../models/webLink";
import { JoinSiteDialog, type JoinPhase } from "../components/site/JoinSiteDialog";

export const RESTART_WAIT_MS = 45_000;
export const COPIED_MS = 2_000;

export interface JoinSiteProps {
  open: boolean;
  /** The pairing server asked for at launch; none for the helper's default. */
  server?: ServerChoice;
  /** The status file reports the machine connected. */
  serviceConnected: boolean;
  onClose: () => void;
  /** Called with the site id once a join run has ended well. */
  onJoined: (siteId: string) => void;
}

/** One join run's own view of itself; a cancelled run's reports are ignored. */
interface RunToken {
  cancelled: boolean;
  run: HelperRun | null;
  /** "authorized" or "error" came. */
  ended: boolean;
  /** The site of an "authorized" with no "error" after it. */
  joinedSite: string | null;
}

export function useJoinSite({ open, server, serviceConnected, onJoined }: Omit<JoinSiteProps, "onClose">) {
  const [phase, setPhase] = useState<JoinPhase>("starting");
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

  const copiedTimer = useRef<ReturnType<typeof setTimeout>>();
  useEffect(() => () => clearTimeout(copiedTimer.current), []);

  const pairingHost =
    urlHost(phrase?.pairingUrl ?? "") || urlHost(phrase?.verificationUri ?? "") || serverHost(serverUsed ?? "");
  // Only a link the host will open is offered.
  const pairingAddress = webLink(phrase?.pairingUrl ?? "") || webLink(phrase?.verificationUri ?? "");

  const chooseServer = (next: ServerChoice) => {
    if (next !== serverUsed) setOverride(next);
  };

  const copyPhrase = () => {
    if (!phrase) return;
    void copyToClipboard(phrase.pairPhrase).then((ok) => {
      clearTimeout(copiedTimer.current);
      setCopied(ok);
      setCopyFailed(!ok);
      if (ok) copiedTimer.current = setTimeout(() => setCopied(false), COPIED_MS);
    });
  };

  const openPairingPage = () => {
    if (!pairingAddress) return;
    openExternalUrl(pairingAddress).then(
      () => setOpenFailed(false),
      () => setOpenFailed(true),
    );
  };

  return {
    phase,
    phrase,
    status,
    error,
    copied,
    copyFailed,
    openFailed,
    pairingHost,
    canOpenPairingPage: pairingAddress !== "",
    onChooseServer: chooseServer,
    onCopyPhrase: copyPhrase,
    onOpenPairingPage: openPairingPage,
  };
}

export function JoinSite({ onClose, ...props }: JoinSiteProps) {
  return <JoinSiteDialog open={props.open} onClose={onClose} {...useJoinSite(props)} />;
}
