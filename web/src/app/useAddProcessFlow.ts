// The page shell's side of the add-process flow: the queue of dropped files, the drop, and
// the dialog's change, confirm and skip.

import { useMemo, useRef, useState } from "react";
import { toast } from "sonner";
import { errorText } from "../lib/host";
import { pickExecutable, platformTexts } from "../lib/platform";
import {
  baseName,
  dropAnalysis,
  dropAnalysisOptions,
  dropBlockedReason,
  dropKey,
  enqueueCards,
  fsAdapter,
  nameTaken,
  nameTakenReason,
  removeQueued,
  splitDropResults,
  updateQueued,
  type DropAnalysisOptions,
  type DropCard,
  type DropEntry,
  type DropResult,
  type FsAdapter,
} from "../lib/drop";
import {
  appendProcess,
  processesOf,
  textOf,
  type MachineConfig,
  type ProcessEntry,
} from "../models/processModel";
import { isRecord } from "../models/record";
import type { ConfigChange } from "../stores/configStore";

export interface AddProcessFlowDeps {
  /** The configuration store's copy. */
  config: MachineConfig | null;
  /** The shell's change-and-write; resolves undefined after a failure it has reported. */
  applyConfigChange: (title: string, change: ConfigChange) => Promise<MachineConfig | undefined>;
  select: (id: string) => void;
  fs?: FsAdapter;
  analysisOptions?: (fs: FsAdapter) => Promise<DropAnalysisOptions>;
  analyse?: (paths: readonly string[], fs: FsAdapter, options: DropAnalysisOptions) => Promise<DropResult[]>;
  newId?: () => string;
}

export interface AddProcessFlow {
  queue: readonly DropCard[];
  card: DropCard | undefined;
  blockedReason: string | undefined;
  handleDrop: (paths: string[]) => Promise<void>;
  change: (fields: Partial<DropEntry>) => void;
  confirm: () => Promise<void>;
  skip: () => void;
  /** Asks for the first card's program through the file picker. */
  browse: () => void;
}

const ADDED_DESCRIPTION = "its launch mode is off — nothing will start it until you change that";

/** The names of the configuration's processes, as texts; a missing name counts as empty. */
export function processNames(config: MachineConfig | null): string[] {
  return processesOf(config).map((entry) => (isRecord(entry) ? textOf(entry.name) : ""));
}

/** The written entry: a fresh id first, then the card's fields with name and program trimmed. */
export function entryOfCard(card: DropCard, id: string): ProcessEntry & DropEntry {
  return {
    id,
    ...card.entry,
    name: card.entry.name.trim(),
    exe_path: card.entry.exe_path.trim(),
  };
}

export function useAddProcessFlow(deps: AddProcessFlowDeps): AddProcessFlow {
  const latest = useRef(deps);
  latest.current = deps;

  const [queue, setQueue] = useState<readonly DropCard[]>([]);
  // Read and written synchronously, so two quick confirms never add the same card twice.
  const queueRef = useRef<readonly DropCard[]>(queue);
  const update = (next: (queue: readonly DropCard[]) => readonly DropCard[]) => {
    queueRef.current = next(queueRef.current);
    setQueue(queueRef.current);
  };

  const handlers = useMemo(() => {
    const handleDrop = async (paths: string[]) => {
      const { fs = fsAdapter, analysisOptions = dropAnalysisOptions, analyse = dropAnalysis } = latest.current;
      try {
        const options = await analysisOptions(fs);
        const { cards, rejections } = splitDropResults(await analyse(paths, fs, options));
        for (const rejection of rejections) {
          toast.warning(`${baseName(rejection.path) || rejection.path} was not added`, {
            description: rejection.reason,
          });
        }
        if (cards.length > 0) update((queue) => enqueueCards(queue, cards));
      } catch (error) {
        toast.error("could not read what was dropped", { description: errorText(error) });
      }
    };

    const change = (fields: Partial<DropEntry>) => {
      const first = queueRef.current[0];
      if (first) update((queue) => updateQueued(queue, first.path, fields));
    };

    const skip = () => {
      if (queueRef.current.length > 0) update((queue) => queue.slice(1));
    };

    /** Asks for the first card's program through the file picker. */
    const browse = () => {
      pickExecutable(queueRef.current[0]?.entry.exe_path, platformTexts()).then(
        (path) => path && change({ exe_path: path }),
        (error) => toast.error("could not open the file picker", { description: errorText(error) }),
      );
    };

    const confirm = async () => {
      const card = queueRef.current[0];
      if (!card) return;
      const { applyConfigChange, select, newId = () => crypto.randomUUID() } = latest.current;
      const entry = entryOfCard(card, newId());
      const name = String(entry.name);
      update((queue) => removeQueued(queue, card.path));

      const written = await applyConfigChange("could not add the process", (config) => {
        // The store's copy may be older than the file: a process of that name written
        // meanwhile refuses the add.
        if (nameTaken(name, processNames(config))) throw new Error(nameTakenReason(name));
        return appendProcess(config, entry);
      });
      if (written) {
        select(entry.id);
        toast.success(`${name} was added`, { description: ADDED_DESCRIPTION });
        return;
      }
      // Not written: the card, edits kept, goes back to the front unless it was dropped again.
      const key = dropKey(card.path);
      update((queue) => (queue.some((queued) => dropKey(queued.path) === key) ? queue : [card, ...queue]));
    };

    return { handleDrop, change, confirm, skip, browse };
  }, []);

  const card = queue[0];
  const blockedReason = card ? dropBlockedReason(card, processNames(deps.config)) : undefined;
  return { queue, card, blockedReason, ...handlers };
}
