// A process proposed from a dropped path, as the add dialog shows it.

export type DropKind = "touchdesigner" | "unity" | "executable" | "script";

/** Fields every proposed process starts with after its own. */
export const DROP_ENTRY_DEFAULTS = {
  priority: "Normal",
  visibility: "Normal",
  time_delay: "0",
  time_to_init: "10",
  relaunch_attempts: "5",
  launch_mode: "off",
  autolaunch: false,
  schedules: null,
} as const;

export interface DropEntry {
  name: string;
  exe_path: string;
  file_path: string;
  cwd: string;
  priority: string;
  visibility: string;
  time_delay: string;
  time_to_init: string;
  relaunch_attempts: string;
  launch_mode: string;
  autolaunch: boolean;
  schedules: null;
}

export interface DropCard {
  kind: DropKind;
  /** The dropped path as received. */
  path: string;
  entry: DropEntry;
  /** "exe_path" when no program was found to run the path. */
  needsInput: "exe_path"[];
  warnings: string[];
}

const KIND_WORDS: Record<DropKind, [string, string]> = {
  touchdesigner: ["a", "touchdesigner project"],
  unity: ["a", "unity build"],
  executable: ["an", "application"],
  script: ["a", "script"],
};

/** "a unity build", "an application", … */
export function kindPhrase(kind: DropKind): string {
  const [article, label] = KIND_WORDS[kind];
  return `${article} ${label}`;
}
