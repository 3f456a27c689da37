// The page shell's handlers behind the process list and the detail panel. Every change of
// config/config.json goes through the configuration store's fresh read, change and whole
// write; a failure becomes an error toast under the handler's title.

import { useMemo, useRef, useState } from "react";
import { toast } from "sonner";
import type { ConfirmRequest } from "../components/ui/confirm-dialog";
import { errorText } from "../lib/host";
import type { AppStates } from "../models/appStateModel";
import {
  appendProcess,
  confirmName,
  applyDraft,
  duplicateProcess,
  entryIndexForMove,
  launchModeBlocker,
  launchModeOf,
  moveProcess,
  newProcessEntry,
  processesOf,
  removeProcess,
  setLaunchMode,
  setPriority,
  setSchedules,
  setVisibility,
  uniqueName,
  updateProcess,
  type LaunchMode,
  type MachineConfig,
  type Priority,
  type ProcessAction,
  type ProcessDraft,
  type ProcessEntry,
  type ScheduleBlock,
  type Visibility,
} from "../models/processModel";
import { isRecord } from "../models/record";
import { platformTexts } from "../lib/runningPlatform";
import type { ConfigChange } from "../stores/configStore";
import { markLaunchModeChange, type AppStatesChange } from "../stores/appStatesStore";
import { NoLiveInstanceError, killRestart as realKillRestart, type KillAction } from "./killRestart";
import {
  killRestartConfirmation,
  killRestartFailureTitle,
  killRestartMarkFailureTitle,
  killRestartSuccess,
  removeConfirmation,
} from "./processActions";

export interface RunStates {
  /** The store's present map. */
  states: AppStates;
  /** A fresh read that also refreshes the store's copy. */
  read: () => Promise<AppStates>;
  mutate: (change: AppStatesChange) => Promise<AppStates>;
}

export interface ProcessHandlerDeps {
  /** The configuration store's chained fresh read, change and whole write. */
  mutateConfig: (change: ConfigChange) => Promise<MachineConfig>;
  /** The processes of the store's copy, in order. */
  processes: readonly ProcessEntry[];
  /** The selected process as the store holds it. */
  selected: ProcessEntry | undefined;
  select: (id: string) => void;
  confirm: (request: ConfirmRequest) => void;
  runStates: RunStates;
  newId?: () => string;
  killRestart?: typeof realKillRestart;
}

export interface ProcessHandlers {
  /** Resolves with the written document, or undefined after a failure (already reported). */
  applyConfigChange: (title: string, change: ConfigChange) => Promise<MachineConfig | undefined>;
  updateSelectedProcess: (
    title: string,
    change: (entry: ProcessEntry) => ProcessEntry,
  ) => Promise<MachineConfig | undefined>;
  add: () => Promise<void>;
  reorder: (id: string, index: number) => Promise<void>;
  handleProcessAction: (action: ProcessAction, id: string) => void;
  /** Writes the changed text fields into the fresh entry; true once written. */
  save: (changes: Partial<ProcessDraft>) => Promise<boolean>;
  launchMode: (mode: LaunchMode) => void;
  schedules: (blocks: ScheduleBlock[] | null) => void;
  priority: (priority: Priority) => void;
  visibility: (visibility: Visibility) => void;
  restart: () => void;
  kill: () => void;
  /** Ids of the processes a kill or restart runs for; their kill and restart are disabled meanwhile. */
  terminating: ReadonlySet<string>;
}

const randomId = () => crypto.randomUUID();

const isNoLiveInstance = (error: unknown) =>
  error instanceof NoLiveInstanceError || (error instanceof Error && error.name === "NoLiveInstanceError");

/** The handlers; their identities stay the same while the inputs change. */
export function useProcessHandlers(deps: ProcessHandlerDeps): ProcessHandlers {
  const latest = useRef(deps);
  latest.current = deps;
  const [terminating, setTerminating] = useState<ReadonlySet<string>>(() => new Set());
  // Read and changed at once, so that a second click before the next render is refused too.
  const running = useRef(new Set<string>());

  const handlers = useMemo((): Omit<ProcessHandlers, "terminating"> => {
    const current = () => latest.current;
    const showTerminating = () => setTerminating(new Set(running.current));

    const applyConfigChange = async (title: string, change: ConfigChange) => {
      try {
        return await current().mutateConfig(change);
      } catch (error) {
        toast.error(title, { description: errorText(error) });
        return undefined;
      }
    };

    const updateSelectedProcess = async (title: string, change: (entry: ProcessEntry) => ProcessEntry) => {
      const selected = current().selected;
      if (!selected) return undefined;
      const id = selected.id;
      return applyConfigChange(title, (config) => updateProcess(config, id, change));
    };

    const add = async () => {
      const id = (current().newId ?? randomId)();
      const written = await applyConfigChange("could not add the process", (config) =>
        appendProcess(config, newProcessEntry(id, uniqueName(processesOf(config)))),
      );
      if (written) current().select(id);
    };

    const reorder = async (id: string, index: number) => {
      await applyConfigChange("could not reorder the processes", (config) =>
        moveProcess(config, id, entryIndexForMove(processesOf(config), id, index)),
      );
    };

    const runKillRestart = async (process: ProcessEntry, action: KillAction, name: string, modeOn: boolean) => {
      const { runStates, killRestart = realKillRestart } = current();
      if (running.current.has(process.id)) return;
      running.current.add(process.id);
      showTerminating();
      try {
        const result = await killRestart(process, action, { read: runStates.read, mutate: runStates.mutate });
        const text = killRestartSuccess(action, name, result.pid, modeOn);
        toast.success(text.title, { description: text.description });
        if (result.markFailure !== undefined) {
          toast.warning(killRestartMarkFailureTitle(action, result.pid), { description: result.markFailure });
        }
      } catch (error) {
        if (isNoLiveInstance(error)) toast.warning(errorText(error));
        else toast.error(killRestartFailureTitle(action, name), { description: errorText(error) });
      } finally {
        running.current.delete(process.id);
        showTerminating();
      }
    };

    const handleProcessAction = (action: ProcessAction, id: string) => {
      const { processes, confirm, select } = current();
      const process = processes.find((entry) => isRecord(entry) && entry.id === id);
      if (!process) return;
      const name = confirmName(process);

      switch (action) {
        case "duplicate": {
          const copyId = (current().newId ?? randomId)();
          void applyConfigChange("could not duplicate the process", (config) =>
            duplicateProcess(config, id, copyId),
          ).then((written) => written && select(copyId));
          return;
        }
        case "delete":
          confirm(
            removeConfirmation(name, () => {
              void applyConfigChange("could not remove the process", (config) => removeProcess(config, id));
            }),
          );
          return;
        case "restart":
        case "kill": {
          if (running.current.has(id)) return;
          const modeOn = launchModeOf(process) !== "off";
          confirm(killRestartConfirmation(action, name, modeOn, () => void runKillRestart(process, action, name, modeOn)));
          return;
        }
      }
    };

    const launchMode = (mode: LaunchMode) => {
      const { selected, runStates } = current();
      if (!selected) return;
      if (mode !== "off") {
        const reason = launchModeBlocker(selected, platformTexts());
        if (reason) {
          toast.warning(reason);
          return;
        }
      }
      void updateSelectedProcess("could not change the launch mode", (entry) => setLaunchMode(entry, mode));
      void markLaunchModeChange(runStates.states, selected.id, mode, runStates.mutate);
    };

    const onSelected = (action: "restart" | "kill") => () => {
      const selected = current().selected;
      if (selected) handleProcessAction(action, selected.id);
    };

    return {
      applyConfigChange,
      updateSelectedProcess,
      add,
      reorder,
      handleProcessAction,
      save: async (changes) =>
        (await updateSelectedProcess("could not save the process", (entry) => applyDraft(entry, changes))) !== undefined,
      launchMode,
      schedules: (blocks) =>
        void updateSelectedProcess("could not save the schedule", (entry) => setSchedules(entry, blocks)),
      priority: (priority) =>
        void updateSelectedProcess("could not change the priority", (entry) => setPriority(entry, priority)),
      visibility: (visibility) =>
        void updateSelectedProcess("could not change the visibility", (entry) => setVisibility(entry, visibility)),
      restart: onSelected("restart"),
      kill: onSelected("kill"),
    };
  }, []);

  return useMemo(() => ({ ...handlers, terminating }), [handlers, terminating]);
}
