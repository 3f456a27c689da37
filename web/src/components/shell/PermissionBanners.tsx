import { useEffect, useRef } from "react";
import { Button } from "../ui/button";
import { NoticeAlert } from "../ui/alert";

/** While a permission is off, it is asked again this often. */
export const PERMISSION_RECHECK_MS = 5000;

export interface PermissionBannersProps {
  screenRecording: boolean | null;
  accessibility: boolean | null;
  clipboardSharing: boolean | null;
  onOpenScreenRecordingSettings: () => void;
  onRequestAccessibility: () => void;
  onRecheckAccessibility: () => void;
  onRequestClipboardSharing: () => void;
  onRecheckClipboardSharing: () => void;
}

/** Calls `recheck` every few seconds while `active`. */
function useRecheck(active: boolean, recheck: () => void) {
  const latest = useRef(recheck);
  latest.current = recheck;
  useEffect(() => {
    if (!active) return;
    const timer = setInterval(() => latest.current(), PERMISSION_RECHECK_MS);
    return () => clearInterval(timer);
  }, [active]);
}

function Banner({ testId, text, onOpen }: { testId: string; text: string; onOpen: () => void }) {
  return (
    <NoticeAlert testId={testId}>
      <div className="flex items-center justify-between gap-3">
        <p className="text-sm">{text}</p>
        <Button variant="outline" size="sm" className="shrink-0" onClick={onOpen}>
          open system settings
        </Button>
      </div>
    </NoticeAlert>
  );
}

/** Notices for the system permissions a host reports as off; nothing while none is off. */
export function PermissionBanners({
  screenRecording,
  accessibility,
  clipboardSharing,
  onOpenScreenRecordingSettings,
  onRequestAccessibility,
  onRecheckAccessibility,
  onRequestClipboardSharing,
  onRecheckClipboardSharing,
}: PermissionBannersProps) {
  useRecheck(accessibility === false, onRecheckAccessibility);
  useRecheck(clipboardSharing === false, onRecheckClipboardSharing);

  if (screenRecording !== false && accessibility !== false && clipboardSharing !== false) return null;

  return (
    <div className="m-3 flex flex-col gap-3">
      {screenRecording === false && (
        <Banner
          testId="screen-recording-banner"
          text="screen recording is off for quarvel on this mac: remote screenshots and kelpo cannot see this screen. switch it on in system settings, then quit and reopen quarvel."
          onOpen={onOpenScreenRecordingSettings}
        />
      )}
      {accessibility === false && (
        <Banner
          testId="accessibility-banner"
          text="accessibility is off for quarvel on this mac: kelpo can show this screen but cannot control it. switch it on in system settings."
          onOpen={onRequestAccessibility}
        />
      )}
      {clipboardSharing === false && (
        <Banner
          testId="clipboard-banner"
          text="clipboard sharing is off for quarvel on this mac: a kelpo viewer gets nothing you copy here. allow the paste alert, then set quarvel to allow under paste from other apps."
          onOpen={onRequestClipboardSharing}
        />
      )}
    </div>
  );
}
