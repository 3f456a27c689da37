// What the page shell asks the host about the machine at start: its name, whether the
// program starts on login, and the three system permissions (asked again on every focus).
// A failed question leaves its answer unknown (null), which hides what depends on it.

import { useCallback, useEffect, useRef, useState } from "react";
import { toast } from "sonner";
import {
  accessibilityGranted,
  clipboardSharing,
  errorText,
  hostname,
  openScreenRecordingSettings,
  requestAccessibility,
  requestClipboardSharing,
  screenRecordingGranted,
  setStartupLink,
  startupLinkEnabled,
} from "../lib/host";

type Known = boolean | null;

const asKnown = (value: unknown): Known => (typeof value === "boolean" ? value : null);

export interface HostFacts {
  hostName: string | null;
  startOnLogin: Known;
  changeStartOnLogin: (enabled: boolean) => void;
  screenRecording: Known;
  accessibility: Known;
  clipboardSharing: Known;
  recheckAccessibility: () => void;
  recheckClipboardSharing: () => void;
  openScreenRecordingSettings: () => void;
  requestAccessibility: () => void;
  requestClipboardSharing: () => void;
}

export function useHostFacts(): HostFacts {
  const [hostName, setHostName] = useState<string | null>(null);
  const [startOnLogin, setStartOnLogin] = useState<Known>(null);
  const [screenRecording, setScreenRecording] = useState<Known>(null);
  const [accessibility, setAccessibility] = useState<Known>(null);
  const [clipboard, setClipboard] = useState<Known>(null);
  const mounted = useRef(true);

  // Each answer is taken only while the page shell is mounted; a failure gives unknown.
  const ask = useCallback(<T,>(question: () => Promise<T>, take: (value: T | null) => void) => {
    question().then(
      (value) => mounted.current && take(value),
      () => mounted.current && take(null),
    );
  }, []);

  const recheckScreenRecording = useCallback(
    () => ask(screenRecordingGranted, (v) => setScreenRecording(asKnown(v))),
    [ask],
  );
  const recheckAccessibility = useCallback(() => ask(accessibilityGranted, (v) => setAccessibility(asKnown(v))), [ask]);
  const recheckClipboardSharing = useCallback(() => ask(clipboardSharing, (v) => setClipboard(asKnown(v))), [ask]);

  useEffect(() => {
    mounted.current = true;
    ask(hostname, (v) => setHostName(typeof v === "string" ? v : null));
    ask(startupLinkEnabled, (v) => setStartOnLogin(asKnown(v)));

    const permissions = () => {
      recheckScreenRecording();
      recheckAccessibility();
      recheckClipboardSharing();
    };
    permissions();
    window.addEventListener("focus", permissions);
    return () => {
      mounted.current = false;
      window.removeEventListener("focus", permissions);
    };
  }, [ask, recheckScreenRecording, recheckAccessibility, recheckClipboardSharing]);

  const changeStartOnLogin = useCallback((enabled: boolean) => {
    setStartupLink(enabled).then(
      (exists) => mounted.current && setStartOnLogin(asKnown(exists)),
      (error) => toast.error("could not change start on login", { description: errorText(error) }),
    );
  }, []);

  const settings = (action: () => Promise<unknown>) => () => {
    action().catch((error) => toast.error("could not open system settings", { description: errorText(error) }));
  };

  return {
    hostName,
    startOnLogin,
    changeStartOnLogin,
    screenRecording,
    accessibility,
    clipboardSharing: clipboard,
    recheckAccessibility,
    recheckClipboardSharing,
    openScreenRecordingSettings: settings(openScreenRecordingSettings),
    requestAccessibility: settings(requestAccessibility),
    requestClipboardSharing: settings(requestClipboardSharing),
  };
}
