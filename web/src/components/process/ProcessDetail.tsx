// The detail panel of the selected process: what, when and how it runs.

import { format, formatDistanceToNow } from "date-fns";
import { ChevronRight, FileSearch, Folder, Pencil, RotateCw, Square, type LucideIcon } from "lucide-react";
import { useCallback, useEffect, useId, useState, type ReactNode } from "react";
import { DEFAULT_DETAIL_SECTIONS, type DetailSection, type DetailSections } from "../../models/detailSections";
import type { PlatformTexts } from "../../models/platform";
import { platformTexts } from "../../lib/runningPlatform";
import { isActiveStatus, type AppStatus } from "../../models/appStateModel";
import { useDraftEditing, type SaveDraft } from "../../hooks/useDraftEditing";
import {
  launchModeOf,
  PRIORITIES,
  priorityOf,
  scheduleSummary,
  VISIBILITIES,
  visibilityOf,
  type LaunchMode,
  type Priority,
  type ProcessEntry,
  type ScheduleBlock,
  type Visibility,
} from "../../models/processModel";
import { ScheduleEditorDialog } from "../schedule/ScheduleEditorDialog";
import {
  Button,
  cn,
  Collapsible,
  CollapsibleContent,
  CollapsibleTrigger,
  Input,
  Label,
  Select,
  SelectContent,
  SelectItem,
  SelectTrigger,
  SelectValue,
  Tooltip,
  TooltipContent,
  TooltipTrigger,
  useScrollFadeMask,
} from "../ui";
import { LaunchModeSwitch } from "./LaunchModeSwitch";
import { PathInput } from "./PathInput";
import { statusLabel, statusLook, terminateTip, type TerminateAction } from "../../models/processStatus";

/** Body widths (in rem) from which the field groups put two and three label-field pairs in a row. */
const TWO_PAIRS_REM = 42;
const THREE_PAIRS_REM = 56;

/** How often the "started … ago" wording is brought up to date. */
const RELATIVE_TIME_TICK_MS = 30_000;

export const NOT_LAUNCHED_NOTE = "· applies once a launch mode is set";

export interface ProcessDetailProps {
  process: ProcessEntry;
  status: AppStatus;
  /** Milliseconds since the UNIX epoch, when known. */
  startedAt?: number | null;
  sections?: DetailSections;
  onSectionToggle: (section: DetailSection, open: boolean) => void;
  /**
   * Receives the normalised text fields the user changed from what the panel showed. Gives
   * false (or fails) when nothing was stored; the fields then stay to be saved again.
   */
  onSave: SaveDraft;
  onLaunchMode: (mode: LaunchMode) => void;
  onSchedules: (schedules: ScheduleBlock[]) => void;
  scheduleTimezone?: string;
  onPriority: (priority: Priority) => void;
  onVisibility: (visibility: Visibility) => void;
  onRestart: () => void;
  onKill: () => void;
  /** A kill or restart of this process is under way. */
  terminating?: boolean;
  /** The native pickers of the three path fields. */
  pickers: PathPickers;
  /** A picker could not be opened. */
  onPickerError: (error: unknown) => void;
  /** The platform's wording; the running platform's by default. */
  texts?: PlatformTexts;
}

/** Native pickers: each opens at the field's text and resolves with the pick, or null when cancelled. */
export interface PathPickers {
  executable: (current: string, texts: PlatformTexts) => Promise<string | null>;
  file: (current: string, texts: PlatformTexts) => Promise<string | null>;
  folder: (current: string) => Promise<string | null>;
}

// ---- layout helpers ----

/** Width of an element's content box, followed as it changes. */
function useContentWidth(element: HTMLElement | null): number {
  const [width, setWidth] = useState(0);
  useEffect(() => {
    if (!element || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver((entries) => {
      const entry = entries[entries.length - 1];
      if (entry) setWidth(entry.contentRect.width);
    });
    observer.observe(element);
    return () => observer.disconnect();
  }, [element]);
  return width;
}

function remPx(): number {
  const size = parseFloat(getComputedStyle(document.documentElement).fontSize);
  return Number.isFinite(size) && size > 0 ? size : 16;
}

function pairsPerRow(width: number, most: 2 | 3): number {
  const rem = remPx();
  if (most >= 3 && width >= THREE_PAIRS_REM * rem) return 3;
  if (width >= TWO_PAIRS_REM * rem) return 2;
  return 1;
}

function pairColumns(pairs: number): string {
  return Array.from({ length: pairs }, () => "7rem auto").join(" ");
}

/**
 * Label-field pairs laid out `pairs` to a row. While dimmed the group draws its children at
 * 70 %, and at full opacity while a field inside has focus.
 */
function FieldGroup({ testId, pairs, dimmed, children }: { testId: string; pairs: number; dimmed: boolean; children: ReactNode }) {
  return (
    <div
      data-testid={testId}
      data-dimmed={dimmed ? "true" : undefined}
      data-pairs={pairs}
      className={cn(
        "col-span-2 grid items-center justify-start gap-3",
        dimmed && "[&>*]:opacity-70 [&:focus-within>*]:opacity-100",
      )}
      style={{ gridTemplateColumns: pairColumns(pairs) }}
    >
      {children}
    </div>
  );
}

function useNowTick(enabled: boolean, everyMs: number): void {
  const [, setTick] = useState(0);
  useEffect(() => {
    if (!enabled) return;
    const timer = setInterval(() => setTick((n) => n + 1), everyMs);
    return () => clearInterval(timer);
  }, [enabled, everyMs]);
}

// ---- small pieces ----

function Tip({ tip, children }: { tip: ReactNode; children: ReactNode }) {
  return (
    <Tooltip>
      <TooltipTrigger asChild>{children}</TooltipTrigger>
      <TooltipContent>{tip}</TooltipContent>
    </Tooltip>
  );
}

function FieldLabel({ htmlFor, id, tip, children }: { htmlFor?: string; id?: string; tip: string; children: ReactNode }) {
  return (
    <Tip tip={tip}>
      <Label htmlFor={htmlFor} id={id} className="h-8 justify-end text-right text-xs text-muted-foreground">
        {children}
      </Label>
    </Tip>
  );
}

function HeaderAction({
  label,
  tip,
  enabled,
  onClick,
  icon: Icon,
  iconClassName,
}: {
  label: string;
  tip: string;
  enabled: boolean;
  onClick: () => void;
  icon: LucideIcon;
  iconClassName?: string;
}) {
  // Not `disabled`: a disabled button takes no focus, and its reason would reach only the mouse.
  return (
    <Tip tip={tip}>
      <Button
        variant="outline"
        size="icon-sm"
        className="size-7 aria-disabled:pointer-events-auto aria-disabled:cursor-not-allowed"
        aria-label={label}
        aria-disabled={enabled ? undefined : true}
        onClick={enabled ? onClick : undefined}
      >
        <Icon className={cn("size-3.5", iconClassName)} />
      </Button>
    </Tip>
  );
}

export interface SectionToggleProps {
  title: string;
  open: boolean;
  note?: string;
  dimmed?: boolean;
  first?: boolean;
  testId?: string;
}

/** The clickable heading row of a collapsible detail section. */
export function SectionToggle({ title, open, note, dimmed = false, first = false, testId }: SectionToggleProps) {
  return (
    <CollapsibleTrigger asChild>
      <button
        type="button"
        data-testid={testId}
        className={cn(
          "flex w-full cursor-pointer items-center gap-1.5 text-left text-xs text-muted-foreground/80 outline-none transition-colors hover:text-foreground focus-visible:text-foreground",
          !first && "mt-3",
          dimmed && "opacity-60",
        )}
      >
        <ChevronRight
          aria-hidden
          className={cn("size-3.5 shrink-0 transition-transform duration-200 motion-reduce:transition-none", open && "rotate-90")}
        />
        <span className="font-medium">{title}</span>
        {note && <span>{note}</span>}
      </button>
    </CollapsibleTrigger>
  );
}

function Section({
  sectionKey,
  title,
  testId,
  sections,
  onToggle,
  note,
  dimmed,
  first,
  children,
}: {
  sectionKey: DetailSection;
  title: string;
  testId: string;
  sections: DetailSections;
  onToggle: (section: DetailSection, open: boolean) => void;
  note?: string;
  dimmed?: boolean;
  first?: boolean;
  children: ReactNode;
}) {
  const open = sections[sectionKey];
  return (
    <Collapsible open={open} onOpenChange={(next) => onToggle(sectionKey, next)}>
      <SectionToggle title={title} open={open} note={note} dimmed={dimmed} first={first} testId={testId} />
      <CollapsibleContent className="grid grid-cols-[7rem_minmax(0,1fr)] items-center gap-3 pt-3">
        {children}
      </CollapsibleContent>
    </Collapsible>
  );
}

function BrowseButton({ label, icon: Icon, onClick }: { label: string; icon: LucideIcon; onClick: () => void }) {
  return (
    <Button variant="outline" size="icon-sm" aria-label={label} onClick={onClick}>
      <Icon />
    </Button>
  );
}

const TERMINATE_BUTTONS: readonly { action: TerminateAction; icon: LucideIcon; iconClassName?: string }[] = [
  { action: "restart", icon: RotateCw },
  { action: "kill", icon: Square, iconClassName: "text-destructive" },
];

const PATH_FIELD = "h-8 font-mono text-xs md:text-xs";
const NUMBER_FIELD = "h-8 w-20";

// ---- the panel ----

export function ProcessDetail({
  process,
  status,
  startedAt,
  sections = DEFAULT_DETAIL_SECTIONS,
  onSectionToggle,
  onSave,
  onLaunchMode,
  onSchedules,
  scheduleTimezone = "",
  onPriority,
  onVisibility,
  onRestart,
  onKill,
  terminating = false,
  pickers,
  onPickerError,
  texts = platformTexts(),
}: ProcessDetailProps) {
  const { fieldProps, browse } = useDraftEditing(process, onSave, onPickerError);
  const [editingSchedule, setEditingSchedule] = useState(false);
  const launchLabelId = useId();

  const [body, setBody] = useState<HTMLDivElement | null>(null);
  const fadeRef = useScrollFadeMask<HTMLDivElement>();
  const attachBody = useCallback(
    (element: HTMLDivElement | null) => {
      fadeRef(element);
      setBody(element);
    },
    [fadeRef],
  );
  const bodyWidth = useContentWidth(body);
  const timingPairs = pairsPerRow(bodyWidth, 2);
  const howPairs = pairsPerRow(bodyWidth, 3);

  const active = isActiveStatus(status);
  const label = statusLabel(status);
  // A time no date can hold is not known.
  const started =
    active && typeof startedAt === "number" && !Number.isNaN(new Date(startedAt).getTime()) ? startedAt : null;
  useNowTick(started !== null, RELATIVE_TIME_TICK_MS);

  const mode = launchModeOf(process);
  const off = mode === "off";

  return (
    <div className="flex h-full min-h-0 min-w-0 flex-1 flex-col">
      <div data-testid="detail-header" className="grid grid-cols-[7rem_minmax(0,1fr)] items-center gap-3 px-6 pb-3 pt-4">
        <FieldLabel htmlFor="name" tip="the display name for this process — how it appears here and on the dashboard">
          name
        </FieldLabel>
        <div className="flex min-w-0 flex-wrap items-center gap-x-3 gap-y-2">
          <Input {...fieldProps("name")} placeholder="name of your process" className="h-8 min-w-0 max-w-64 flex-1 basis-40" />
          <div className="flex flex-wrap items-center gap-x-3 gap-y-1 text-xs">
            <Tip tip="what the service reports for this process right now">
              <span data-testid="detail-status" className={cn("font-medium", statusLook(status).text)}>
                {label}
              </span>
            </Tip>
            {started !== null && (
              <Tip tip={`launched ${format(started, "eee d MMM, HH:mm:ss")}`}>
                <span data-testid="detail-started" data-started-at={String(started)} className="text-muted-foreground">
                  started {formatDistanceToNow(started, { addSuffix: true })}
                </span>
              </Tip>
            )}
            <div className="flex items-center gap-1.5">
              {TERMINATE_BUTTONS.map(({ action, icon, iconClassName }) => (
                <HeaderAction
                  key={action}
                  label={`${action} process`}
                  tip={terminateTip(action, { terminating, active, label })}
                  enabled={active && !terminating}
                  onClick={action === "kill" ? onKill : onRestart}
                  icon={icon}
                  iconClassName={iconClassName}
                />
              ))}
            </div>
          </div>
        </div>
      </div>

      <div ref={attachBody} className="min-h-0 flex-1 overflow-y-auto px-6 pb-6">
        <Section
          sectionKey="whatToRun"
          title="what to run"
          testId="what-to-run-toggle"
          sections={sections}
          onToggle={onSectionToggle}
          first
        >
          <FieldLabel htmlFor="exe_path" tip={texts.tooltip}>
            {texts.label}
          </FieldLabel>
          <div className="flex min-w-0 items-center gap-2">
            <BrowseButton
              label={texts.browseAria}
              icon={FileSearch}
              onClick={() => void browse("exe_path", (current) => pickers.executable(current, texts))}
            />
            <PathInput {...fieldProps("exe_path")} placeholder={texts.placeholder} className={PATH_FIELD} wrapperClassName="flex-1" />
          </div>

          <FieldLabel htmlFor="file_path" tip={texts.fileTooltip}>
            path / args
          </FieldLabel>
          <div className="flex min-w-0 items-center gap-2">
            <BrowseButton
              label="browse for a file"
              icon={FileSearch}
              onClick={() => void browse("file_path", (current) => pickers.file(current, texts))}
            />
            <PathInput
              {...fieldProps("file_path")}
              placeholder="a file to open, or command line arguments"
              className={PATH_FIELD}
              wrapperClassName="flex-1"
            />
          </div>

          <FieldLabel
            htmlFor="cwd"
            tip="the folder the process starts in — set it when your app loads files by relative paths"
          >
            cwd
          </FieldLabel>
          <div className="flex min-w-0 items-center gap-2">
            <BrowseButton
              label="browse for a working directory"
              icon={Folder}
              onClick={() => void browse("cwd", (current) => pickers.folder(current))}
            />
            <PathInput
              {...fieldProps("cwd")}
              placeholder="the working directory for your process"
              className={PATH_FIELD}
              wrapperClassName="flex-1"
            />
          </div>
        </Section>

        <Section sectionKey="whenToRun" title="when to run" testId="when-to-run-toggle" sections={sections} onToggle={onSectionToggle}>
          <FieldLabel
            id={launchLabelId}
            tip="off: quarvel leaves it alone · always on: kept running 24/7 and relaunched if it crashes · scheduled: runs during the time windows you set"
          >
            launch mode
          </FieldLabel>
          <div className="flex min-w-0 items-center gap-3">
            <div className="flex shrink-0 items-stretch overflow-hidden rounded-md border bg-card">
              <LaunchModeSwitch value={mode} onChange={onLaunchMode} labelledBy={launchLabelId} className="w-60" />
              <div aria-hidden className="w-px bg-border" />
              <Tip tip="edit schedule">
                <Button
                  variant="ghost"
                  size="icon-sm"
                  className="rounded-none"
                  aria-label="edit schedule"
                  data-testid="edit-schedule"
                  onClick={() => setEditingSchedule(true)}
                >
                  <Pencil className="size-3.5" />
                </Button>
              </Tip>
            </div>
            {mode === "scheduled" && (
              <span data-testid="schedule-note" className="min-w-0 truncate text-xs text-muted-foreground">
                {scheduleSummary(process)}
              </span>
            )}
          </div>

          <FieldGroup testId="when-to-run-timing" pairs={timingPairs} dimmed={off}>
            <FieldLabel
              htmlFor="time_delay"
              tip="seconds to wait before launching this process on startup — stagger heavy apps so they don't fight over the gpu"
            >
              delay (sec)
            </FieldLabel>
            <Input {...fieldProps("time_delay")} inputMode="decimal" className={NUMBER_FIELD} />
            <FieldLabel
              htmlFor="time_to_init"
              tip="seconds to wait after launch before monitoring starts — give slow apps time to boot before crash checks apply"
            >
              wait (sec)
            </FieldLabel>
            <Input {...fieldProps("time_to_init")} inputMode="decimal" className={NUMBER_FIELD} />
          </FieldGroup>
        </Section>

        <Section
          sectionKey="howToRun"
          title="how to run"
          testId="how-to-run-toggle"
          sections={sections}
          onToggle={onSectionToggle}
          note={off ? NOT_LAUNCHED_NOTE : undefined}
          dimmed={off}
        >
          <FieldGroup testId="how-to-run-fields" pairs={howPairs} dimmed={off}>
            <FieldLabel
              htmlFor="relaunch_attempts"
              tip="max relaunch attempts before an automatic machine restart is initiated — 0 is unlimited"
            >
              attempts
            </FieldLabel>
            <Input {...fieldProps("relaunch_attempts")} inputMode="numeric" className={NUMBER_FIELD} />
            {texts.launchOptions && (
              <>
                <FieldLabel
                  htmlFor="priority"
                  tip="windows cpu priority for this process — leave normal unless it must outrank everything else"
                >
                  priority
                </FieldLabel>
                <ChoiceSelect id="priority" value={priorityOf(process)} options={PRIORITIES} onChange={onPriority} />
                <FieldLabel
                  htmlFor="visibility"
                  tip="window visibility on launch — hidden suppresses the console window (ideal for background scripts); apps that create their own windows stay visible"
                >
                  visibility
                </FieldLabel>
                <ChoiceSelect id="visibility" value={visibilityOf(process)} options={VISIBILITIES} onChange={onVisibility} />
              </>
            )}
          </FieldGroup>
        </Section>
      </div>

      {editingSchedule && (
        <ScheduleEditorDialog
          open
          schedules={process.schedules}
          scheduleTimezone={scheduleTimezone}
          onClose={() => setEditingSchedule(false)}
          onSave={(schedules) => {
            onSchedules(schedules);
            setEditingSchedule(false);
          }}
        />
      )}
    </div>
  );
}

/** A small selector over fixed values, each shown in lower case; `id` is also its test id. */
function ChoiceSelect<T extends string>({
  id,
  value,
  options,
  onChange,
}: {
  id: string;
  value: T;
  options: readonly T[];
  onChange: (value: T) => void;
}) {
  return (
    <div>
      <Select value={value} onValueChange={(next) => onChange(next as T)}>
        <SelectTrigger id={id} data-testid={id} size="sm" className="w-32">
          <SelectValue />
        </SelectTrigger>
        <SelectContent>
          {options.map((option) => (
            <SelectItem key={option} value={option}>
              {option.toLowerCase()}
            </SelectItem>
          ))}
        </SelectContent>
      </Select>
    </div>
  );
}
