import type { ServiceStatus } from "../../models/serviceStatusModel";
import {
  connectionStatus,
  environmentBadge,
  isPaired,
  siteName,
  statusSentence,
  type Tone,
} from "../../models/serviceStatusModel";
import { isSet } from "../../models/jsonValue";
import { isRecord } from "../../models/record";
import { Button, cn, Tooltip, TooltipContent, TooltipTrigger } from "../ui";

const toneLook: Record<Tone, { label: string; dot: string }> = {
  ok: { label: "text-success", dot: "bg-success" },
  warn: { label: "text-warning", dot: "bg-warning" },
  error: { label: "text-danger", dot: "bg-danger" },
  muted: { label: "text-muted-foreground", dot: "bg-muted-foreground/60" },
};

export interface StatusFooterProps {
  status: ServiceStatus | null;
  statusFile: unknown;
  config: unknown;
  hostname: string | null;
  starting: boolean;
  /** Left out where the console cannot start the service. */
  onStart?: () => void;
  onJoin: () => void;
}

function versionOf(statusFile: unknown): string | null {
  const service = isRecord(statusFile) ? statusFile.service : undefined;
  const version = isRecord(service) ? service.version : undefined;
  return isSet(version) ? String(version) : null;
}

/** The row along the bottom: the service's state and connection, its one action, badge and version. */
export function StatusFooter({ status, statusFile, config, hostname, starting, onStart, onJoin }: StatusFooterProps) {
  const connection = connectionStatus(status, statusFile, config);
  const { before, after } = statusSentence(connection, siteName(config, statusFile), hostname);
  const look = toneLook[connection.tone];
  const badge = environmentBadge(config);
  const version = versionOf(statusFile);

  const statusPart = (
    <div data-testid="footer-status" className="flex min-w-0 items-center gap-2">
      <span aria-hidden className={cn("size-2 shrink-0 rounded-full", look.dot)} />
      <span className="truncate text-muted-foreground">
        {before}
        <span className={look.label}>{connection.label}</span>
        {after}
      </span>
    </div>
  );

  let action = null;
  if (connection.serviceDown) {
    if (onStart) {
      action = (
        <Button variant="secondary" size="sm" className="h-6 px-2 text-xs" disabled={starting} onClick={onStart}>
          {starting ? "starting…" : "start service"}
        </Button>
      );
    }
  } else if (isPaired(config) === false) {
    action = (
      <Button variant="secondary" size="sm" className="h-6 px-2 text-xs" onClick={onJoin}>
        join site
      </Button>
    );
  }

  return (
    <footer className="flex shrink-0 items-center gap-3 border-t px-4 py-2 text-xs">
      {connection.detail ? (
        <Tooltip>
          <TooltipTrigger asChild>{statusPart}</TooltipTrigger>
          <TooltipContent side="top" align="start">
            {connection.detail}
          </TooltipContent>
        </Tooltip>
      ) : (
        statusPart
      )}
      {action}
      <div className="flex-1" />
      {badge !== null && (
        <span
          data-testid="footer-environment"
          className="whitespace-nowrap rounded-sm border border-warning-border/75 bg-warning-surface px-1.5 py-0.5 text-[10px] font-medium text-warning"
        >
          {badge}
        </span>
      )}
      {version !== null && <span className="text-muted-foreground">v{version}</span>}
    </footer>
  );
}
