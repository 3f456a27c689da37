import { NoticeAlert } from "./ui/alert";

/** Shown while the configuration store's last read failed; the last good copy stays on screen. */
export function ConfigErrorBanner({ error }: { error: string | null | undefined }) {
  if (!error) return null;
  return (
    <NoticeAlert testId="config-error" className="m-3">
      <p className="text-sm">could not read config.json — showing the last copy this window read.</p>
      <p className="break-all font-mono text-xs text-muted-foreground">{error}</p>
    </NoticeAlert>
  );
}
