// What the page shell asks the host about the machine at start: its name, whether the
// program starts on login, the appearance chosen in the menu, whether the viewer is
// installed, and the three system permissions (asked again on every focus).
// A failed question leaves its answer unknown (null), which hides what depends on it.

import { useCallback, useEffect, useRef, useState } from "react";
import { toast } from "sonner";
import {
  accessibilityGranted,
  appearanceTheme,
  clipboardSharing,
  decodeKnown,
  decodeText,
  decodeThemeChoice,
  errorText,
  hostname,
  kelpoViewerInstalled,
  openScreenRecordingSettings,
  requestAccessibility,
  requestClipboardSharing,
  screenRecordingGranted,
  setAppearanceTheme,
  setStartupLink,
  startupLinkEnabled,
  type ThemeChoice,
} from "../lib/host";
import { askHost, useHostValue } from "./useHostValue";

type Known = boolean | null;

export interface HostFacts {
  hostName: string | null;
  startOnLogin: Known;
  changeStartOnLogin: (enabled: boolean) => void;
  /** Asks again whether the program starts on login (the tray may have changed it). */
  recheckStartOnLogin: () => void;
  /** The appearance chosen in the menu; "system" until the host tells. */
  theme: ThemeChoice;
  chooseTheme: (theme: ThemeChoice) => void;
  viewerInstalled: boolean;
  screenRecording: Known;
  accessibility: Known;
  clipboardSharing: Known;
  recheckAccessibility: () => void;
  recheckClipboardSharing: () => void;
  openScreenRecordingSettings: () => void;
  requestAccessibility: () => void;
  requestClipboardSharing: () => void;
}

const decodeInstalled = (answer: unknown) => answer === true;

export function useHostFacts(): HostFacts {
  const [hostName] = useHostValue<string | null>(hostname, decodeText, null);
  const [startOnLogin, setStartOnLogin] = useHostValue<Known>(startupLinkEnabled, decodeKnown, null);
  const [theme, setTheme] = useHostValue<ThemeChoice>(appearanceTheme, decodeThemeChoice, "system");
  const [viewerInstalled] = useHostValue(kelpoViewerInstalled, decodeInstalled, false);
  const [screenRecording, setScreenRecording] = useState<Known>(null);
  const [accessibility, setAccessibility] = useState<Known>(null);
  const [clipboard, setClipboard] = useState<Known>(null);
  const mounted = useRef(true);

  // The permissions are asked again on every focus; an answer is taken only while the page
  // shell is mounted, and a failure gives unknown.
  const ask = useCallback((question: () => Promise<unknown>, take: (value: Known) => void) => {
    void askHost(question, decodeKnown, null).then((value) => mounted.current && take(value));
  }, []);

  const recheckScreenRecording = useCallback(() => ask(screenRecordingGranted, setScreenRecording), [ask]);
  const recheckAccessibility = useCallback(() => ask(accessibilityGranted, setAccessibility), [ask]);
  const recheckClipboardSharing = useCallback(() => ask(clipboardSharing, setClipboard), [ask]);

  useEffect(() => {
    mounted.current = true;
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
  }, [recheckScreenRecording, recheckAccessibility, recheckClipboardSharing]);

  const chooseTheme = useCallback(
    (choice: ThemeChoice) => {
      setTheme(choice);
      // The host applies the choice and answers with the resolved appearance.
      setAppearanceTheme(choice).catch(() => undefined);
    },
    [setTheme],
  );

  const changeStartOnLogin = useCallback(
    (enabled: boolean) => {
      setStartupLink(enabled).then(
        (exists) => mounted.current && setStartOnLogin(decodeKnown(exists)),
        (error) => toast.error("could not change start on login", { description: errorText(error) }),
      );
    },
    [setStartOnLogin],
  );

  const recheckStartOnLogin = useCallback(() => {
    startupLinkEnabled().then(
      (answer) => {
        const known = decodeKnown(answer);
        if (mounted.current && known !== null) setStartOnLogin(known);
      },
      () => undefined,
    );
  }, [setStartOnLogin]);

  const settings = (action: () => Promise<unknown>) => () => {
    action().catch((error) => toast.error("could not open system settings", { description: errorText(error) }));
  };

  return {
    hostName,
    startOnLogin,
    changeStartOnLogin,
    recheckStartOnLogin,
    theme,
    chooseTheme,
    viewerInstalled,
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
