import { FilmIcon, Loader2Icon, PaperclipIcon, XIcon } from "lucide-react";
import { Button } from "../ui/button";
import { formatMb, isVideo, MAX_TOTAL_MB, totalBytes, type Attachment } from "../../models/feedback";

export interface ReportAttachmentsProps {
  attachments: readonly Attachment[];
  staging: boolean;
  /** Sending or staging. */
  busy: boolean;
  notices: readonly string[];
  /** Opens the file picker. */
  onAdd: () => void;
  onRemove: (id: string) => void;
}

/** The report's screenshots and videos as tiles, the add button, the size used and the notices. */
export function ReportAttachments({ attachments, staging, busy, notices, onAdd, onRemove }: ReportAttachmentsProps) {
  const used = totalBytes(attachments);
  let screenshotNumber = 0;

  return (
    <div data-testid="report-attachments" className="flex flex-col gap-2">
      <span className="text-sm font-medium leading-none">attachments</span>
      {attachments.length > 0 && (
        <div className="flex flex-wrap gap-2">
          {attachments.map((attachment) => {
            const video = isVideo(attachment);
            const position = video ? 0 : ++screenshotNumber;
            return (
              <div key={attachment.id} className="relative size-16 shrink-0">
                {video ? (
                  <div
                    data-testid="report-video"
                    title={attachment.name}
                    className="flex size-full flex-col items-center justify-center gap-1 rounded-md border bg-muted text-muted-foreground"
                  >
                    <FilmIcon aria-hidden className="size-5" />
                    <span className="text-[10px] leading-none">{formatMb(attachment.size)} MB</span>
                  </div>
                ) : (
                  <img
                    data-testid="report-screenshot"
                    src={attachment.preview}
                    alt={`screenshot ${position}`}
                    className="size-full rounded-md border object-cover"
                  />
                )}
                <button
                  type="button"
                  aria-label={video ? `remove ${attachment.name}` : "remove screenshot"}
                  disabled={busy}
                  onClick={() => onRemove(attachment.id)}
                  className="absolute -right-1.5 -top-1.5 flex size-5 cursor-pointer items-center justify-center rounded-full border bg-background text-muted-foreground shadow-xs hover:text-foreground disabled:cursor-not-allowed disabled:opacity-50"
                >
                  <XIcon aria-hidden className="size-3" />
                </button>
              </div>
            );
          })}
        </div>
      )}
      <div className="flex items-center gap-3">
        <Button type="button" variant="outline" size="sm" disabled={busy} aria-busy={staging} onClick={onAdd}>
          {staging ? (
            <Loader2Icon data-testid="report-attachment-spinner" aria-hidden className="animate-spin" />
          ) : (
            <PaperclipIcon aria-hidden />
          )}
          add screenshots or video
        </Button>
        <span data-testid="report-attachment-limit" className="text-xs text-muted-foreground">
          {used > 0 ? `${formatMb(used)} of ${MAX_TOTAL_MB} MB used` : `up to ${MAX_TOTAL_MB} MB, or paste an image`}
        </span>
      </div>
      {notices.length > 0 && (
        <div
          role="alert"
          data-testid="report-attachment-notice"
          className="flex flex-col gap-0.5 rounded-md border border-warning-border/75 bg-warning-surface p-2 text-xs text-warning"
        >
          {notices.map((notice) => (
            <p key={notice} className="break-words">
              {notice}
            </p>
          ))}
        </div>
      )}
    </div>
  );
}
