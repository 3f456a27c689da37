import { useEffect, useState } from "react";
import { restartService } from "./app/restartService";
import { suppressContextMenu } from "./app/contextMenu";
import { menuOpeners } from "./app/menuOpeners";
import { useHostFacts } from "./hooks/useHostFacts";
import { useOpenDialog } from "./app/useOpenDialog";
import { useProcessHandlers } from "./app/useProcessHandlers";
import { ConfigErrorBanner } from "./components/ConfigErrorBanner";
import { ProcessDetail as ProcessDetailView, type PathPickers, type ProcessDetailProps } from "./components/process/ProcessDetail";
import { ProcessList } from "./components/process/ProcessList";
import { useDetailSections } from "./hooks/useDetailSections";
import { PermissionBanners } from "./components/shell/PermissionBanners";
import { SidebarDivider } from "./components/shell/SidebarDivider";
import { EyeLogo } from "./components/EyeLogo";
import { ReportIssue } from "./app/ReportIssue";
import { SiteDialogs } from "./app/SiteDialogs";
import { TitleBar } from "./components/shell/TitleBar";
import { ViewBoundary } from "./components/shell/ViewBoundary";
import { ToastHost } from "./components/shell/ToastHost";
import { ConfirmDialog, type ConfirmRequest } from "./components/ui/confirm-dialog";
import { cn } from "./components/ui/cn";
import { TooltipProvider } from "./components/ui/tooltip";
import { useArgvFlag } from "./lib/host";
import { useSidebarLayout } from "./hooks/useSidebarLayout";
import { useWindowControls } from "./hooks/useWindowControls";
import { startedAtOf, statusOf, type AppStates } from "./models/appStateModel";
import { findProcess, isProcessEntry, processesOf } from "./models/processModel";
import { useAppStatesStore } from "./stores/appStatesStore";
import { useConfigStore } from "./stores/configStore";
import { toast } from "sonner";
import { ServiceStatusFooter } from "./app/ServiceStatusFooter";
import { RestartCountdown } from "./app/RestartCountdown";
import { useRestartPrompt } from "./hooks/useRestartPrompt";
import { errorText } from "./lib/host";
import { isMac, pickExecutable, pickFile, pickFolder } from "./lib/platform";
import {
  isPaired as pairedIn,
  reportsConnected,
  scheduleTimezone as timezoneIn,
  siteName as siteNameIn,
} from "./models/serviceStatusModel";
import { useServiceStatus, useServiceStatusStore } from "./stores/serviceStatusStore";
import { AddProcessDialog } from "./components/add/AddProcessDialog";
import { DropOverlay } from "./components/add/DropOverlay";
import { useAddProcessFlow } from "./app/useAddProcessFlow";
import { useDragDrop } from "./hooks/useDragDrop";

/** The console page: title bar, notices, the process list beside the details, and the dialogs. */
export default function App() {
  const config = useConfigStore();
  const runStates = useAppStatesStore();
  const pair = useArgvFlag("--pair");
  const [reportSending, setReportSending] = useState(false);
  const dialogs = useOpenDialog(pair, reportSending);
  const windowControls = useWindowControls();
  const sidebar = useSidebarLayout();
  const detailSections = useDetailSections();
  const host = useHostFacts();
  const service = useServiceStatusStore();
  const restartPrompt = useRestartPrompt();

  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [confirmRequest, setConfirmRequest] = useState<ConfirmRequest | null>(null);
  const [dividerDragging, setDividerDragging] = useState(false);

  // Members of the list that are not entries (null, a text) are skipped by every view.
  const processes = processesOf(config.config).filter(isProcessEntry);
  const selected = selectedId === null ? undefined : findProcess(config.config, selectedId);
  const isPaired = pairedIn(config.config) === true;
  const scheduleTimezone = useServiceStatus(service, (s) => timezoneIn(config.config, s.statusFile));
  const startService = () =>
    service.start(true).catch((error) => toast.error("could not start the service", { description: errorText(error) }));
  const siteName = useServiceStatus(service, (s) => siteNameIn(config.config, s.statusFile));
  const serviceConnected = useServiceStatus(service, (s) => reportsConnected(s.statusFile));

  const handlers = useProcessHandlers({
    mutateConfig: config.mutate,
    processes,
    selected,
    select: setSelectedId,
    confirm: setConfirmRequest,
    runStates,
  });

  const addFlow = useAddProcessFlow({
    config: config.config,
    applyConfigChange: handlers.applyConfigChange,
    select: setSelectedId,
  });
  const dragOver = useDragDrop(addFlow.handleDrop);

  // A selection another writer removed from config.json is dropped.
  useEffect(() => {
    if (selectedId !== null && config.config !== null && !findProcess(config.config, selectedId)) {
      setSelectedId(null);
    }
  }, [config.config, selectedId]);

  useEffect(() => suppressContextMenu(), []);

  return (
    <TooltipProvider delayDuration={400}>
      <div className="flex h-screen flex-col overflow-hidden bg-background text-foreground">
        <TitleBar
          logo={<EyeLogo size={18} />}
          windowControls={windowControls}
          menu={{
            paired: isPaired,
            onJoinSite: () => dialogs.show("join"),
            onLeaveSite: () => dialogs.show("leave"),
            onReportIssue: () => dialogs.show("report"),
            onRestartService: () => void restartService(),
            startOnLogin: host.startOnLogin,
            onStartOnLoginChange: host.changeStartOnLogin,
            onOpen: host.recheckStartOnLogin,
            theme: host.theme,
            onThemeChange: host.chooseTheme,
            viewerInstalled: host.viewerInstalled,
            ...menuOpeners,
          }}
        />
        <ViewBoundary resetKeys={[config.config, runStates.states]}>
          <PermissionBanners
            screenRecording={host.screenRecording}
            accessibility={host.accessibility}
            clipboardSharing={host.clipboardSharing}
            onOpenScreenRecordingSettings={host.openScreenRecordingSettings}
            onRequestAccessibility={host.requestAccessibility}
            onRecheckAccessibility={host.recheckAccessibility}
            onRequestClipboardSharing={host.requestClipboardSharing}
            onRecheckClipboardSharing={host.recheckClipboardSharing}
          />
          <ConfigErrorBanner error={config.error} />

          <div className="flex min-h-0 flex-1">
            <div
              className={cn(
                "h-full shrink-0 overflow-hidden",
                !dividerDragging && "transition-[width] duration-200 ease-out motion-reduce:transition-none",
              )}
              style={{ width: sidebar.columnWidth }}
            >
              <ViewBoundary resetKeys={[config.config, runStates.states]}>
                <ProcessList
                  processes={processes}
                  states={runStates.states}
                  selectedId={selectedId}
                  onSelect={setSelectedId}
                  onAdd={() => void handlers.add()}
                  onAction={handlers.handleProcessAction}
                  terminating={handlers.terminating}
                  onReorder={(id, index) => void handlers.reorder(id, index)}
                  dragOver={dragOver}
                  collapsed={sidebar.collapsed}
                  onCollapsedChange={sidebar.setCollapsed}
                />
              </ViewBoundary>
            </div>
            <SidebarDivider
              layout={{ collapsed: sidebar.collapsed, width: sidebar.width }}
              onLayout={sidebar.set}
              onCommit={sidebar.commit}
              onDraggingChange={setDividerDragging}
            />
            <div className="flex min-w-0 flex-1 flex-col">
              <ViewBoundary resetKeys={[selected, runStates.states]}>
                {selected ? (
                  <ProcessDetail
                    key={selected.id}
                    process={selected}
                    states={runStates.states}
                    sections={detailSections.sections}
                    onSectionToggle={detailSections.toggle}
                    onSave={handlers.save}
                    onLaunchMode={handlers.launchMode}
                    onSchedules={handlers.schedules}
                    scheduleTimezone={scheduleTimezone}
                    onPriority={handlers.priority}
                    onVisibility={handlers.visibility}
                    onRestart={handlers.restart}
                    onKill={handlers.kill}
                    terminating={handlers.terminating.has(selected.id)}
                  />
                ) : (
                  <p className="m-auto px-6 text-center text-sm text-muted-foreground">
                    {config.loading ? "reading config.json…" : "select a process to view its details"}
                  </p>
                )}
              </ViewBoundary>
            </div>
          </div>
        </ViewBoundary>

        <ServiceStatusFooter
          store={service}
          config={config.config}
          hostname={host.hostName}
          onStart={isMac ? undefined : startService}
          onJoin={() => dialogs.show("join")}
        />
        <SiteDialogs
          open={dialogs.open}
          pair={pair}
          site={siteName}
          serviceConnected={serviceConnected}
          onHold={service.hold}
          onJoin={() => dialogs.show("join")}
          onClose={dialogs.close}
          onCloseJoin={dialogs.closeJoin}
        />
        <ReportIssue
          open={dialogs.open === "report"}
          onClose={dialogs.close}
          onSendingChange={setReportSending}
        />
        <RestartCountdown open={restartPrompt.armed} onClose={restartPrompt.dismiss} />
        <ConfirmDialog request={confirmRequest} onClose={() => setConfirmRequest(null)} />
        <AddProcessDialog
          card={addFlow.card}
          remaining={addFlow.queue.length}
          blockedReason={addFlow.blockedReason}
          onChange={addFlow.change}
          onConfirm={() => void addFlow.confirm()}
          onSkip={addFlow.skip}
          onBrowse={addFlow.browse}
        />
        {dragOver && <DropOverlay />}
        <ToastHost />
      </div>
    </TooltipProvider>
  );
}

const PATH_PICKERS: PathPickers = { executable: pickExecutable, file: pickFile, folder: pickFolder };

/** The panel with the process's run state worked out inside the views' error boundary. */
function ProcessDetail({
  states,
  ...props
}: Omit<ProcessDetailProps, "status" | "startedAt" | "pickers" | "onPickerError"> & { states: AppStates }) {
  return (
    <ProcessDetailView
      {...props}
      pickers={PATH_PICKERS}
      onPickerError={(error) => toast.error("could not open the file picker", { description: errorText(error) })}
      status={statusOf(states, props.process.id)}
      startedAt={startedAtOf(states, props.process.id)}
    />
  );
}
