// Reads dropped paths into proposed processes (`DropCard`) or refusals (`DropRejection`).
// Every file-system question goes through an adapter, so the rules run against fakes in tests.

import { errorText } from "../../models/errorText";
import { DROP_ENTRY_DEFAULTS, type DropCard, type DropKind } from "../../models/dropCard";
import { textsFor, type Platform } from "../../models/platform";
import { naturalCompare } from "./naturalCompare";
import { baseName, extensionOf, joinPath, nameFromStem, parentDir, stemOf, trimSeparators } from "./paths";

/** The file-system questions the analysis asks. */
export interface FsAdapter {
  /** Whether the path exists; false on any failure. */
  exists(path: string): Promise<boolean>;
  /** Whether the path is a folder; false on any failure. */
  isDir(path: string): Promise<boolean>;
  /** The folder's entry names; a failure is passed on. */
  listDir(path: string): Promise<string[]>;
}

export interface DropRejection {
  kind: "unsupported";
  path: string;
  reason: string;
}

export type DropResult = DropCard | DropRejection;

export interface DropAnalysisOptions {
  touchDesignerRoot: string;
  pythonCandidates: string[];
  pythonInstallRoot: string;
  powershellCandidates: string[];
  os: Platform;
}

export const DEFAULT_DROP_OPTIONS: Readonly<DropAnalysisOptions> = Object.freeze({
  touchDesignerRoot: "C:\\Program Files\\Derivative",
  pythonCandidates: ["C:\\Windows\\py.exe"],
  pythonInstallRoot: "C:\\Program Files",
  powershellCandidates: [
    "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe",
    "C:\\Program Files\\PowerShell\\7\\pwsh.exe",
  ],
  os: "windows",
});

export const POWERSHELL_SPACE_WARNING =
  "powershell mishandles a script path containing spaces — move the script somewhere without spaces, or check the launch";

export { DROP_ENTRY_DEFAULTS, kindPhrase, type DropCard, type DropEntry, type DropKind } from "../../models/dropCard";

const UNITY_DATA_SUFFIX = "_data";

export function isDropCard(result: DropResult): result is DropCard {
  return result.kind !== "unsupported";
}

// ---- tool lookups ----

/** The first candidate that exists and is not a folder. */
export async function firstExistingFile(fs: FsAdapter, candidates: readonly string[]): Promise<string | null> {
  for (const candidate of candidates) {
    if ((await fs.exists(candidate)) && !(await fs.isDir(candidate))) return candidate;
  }
  return null;
}

/** The newest install under `root` whose folder name starts with `prefix` and holds the tail. */
export async function findNewestInstall(
  fs: FsAdapter,
  root: string,
  prefix: string,
  tail: readonly string[],
): Promise<string | null> {
  if (!(await fs.isDir(root))) return null;
  const wanted = prefix.toLowerCase();
  const installs = (await fs.listDir(root))
    .filter((name) => name.toLowerCase().startsWith(wanted))
    .sort((a, b) => naturalCompare(b, a));
  for (const install of installs) {
    const path = joinPath(root, install, ...tail);
    if ((await fs.exists(path)) && !(await fs.isDir(path))) return path;
  }
  return null;
}

/** The programs that run dropped projects and scripts, each looked up at most once. */
export class ToolLocator {
  private readonly found = new Map<string, Promise<string | null>>();

  constructor(
    private readonly fs: FsAdapter,
    private readonly options: DropAnalysisOptions,
  ) {}

  private once(key: string, lookup: () => Promise<string | null>): Promise<string | null> {
    let answer = this.found.get(key);
    if (!answer) {
      answer = lookup();
      this.found.set(key, answer);
    }
    return answer;
  }

  touchDesigner(): Promise<string | null> {
    return this.once("touchDesigner", () =>
      findNewestInstall(this.fs, this.options.touchDesignerRoot, "TouchDesigner", ["bin", "TouchDesigner.exe"]),
    );
  }

  python(): Promise<string | null> {
    return this.once(
      "python",
      async () =>
        (await firstExistingFile(this.fs, this.options.pythonCandidates)) ??
        findNewestInstall(this.fs, this.options.pythonInstallRoot, "Python", ["python.exe"]),
    );
  }

  powershell(): Promise<string | null> {
    return this.once("powershell", () => firstExistingFile(this.fs, this.options.powershellCandidates));
  }
}

// ---- Unity builds ----

export interface UnityBuild {
  stem: string;
  exePath: string;
}

/** A Unity player build in the folder: an executable beside its "<stem>_Data" folder. */
export async function findUnityBuild(fs: FsAdapter, folder: string): Promise<UnityBuild | null> {
  const entries = await fs.listDir(folder);
  const executables = new Map<string, string>();
  for (const name of entries) {
    if (extensionOf(name) === ".exe") executables.set(name.toLowerCase(), name);
  }

  const candidates: UnityBuild[] = [];
  for (const name of [...entries].sort(naturalCompare)) {
    if (!name.toLowerCase().endsWith(UNITY_DATA_SUFFIX)) continue;
    const stem = name.slice(0, name.length - UNITY_DATA_SUFFIX.length);
    const exe = executables.get(`${stem}.exe`.toLowerCase());
    if (!stem || !exe) continue;
    if (!(await fs.isDir(joinPath(folder, name)))) continue;
    const exePath = joinPath(folder, exe);
    if ((await fs.exists(exePath)) && !(await fs.isDir(exePath))) candidates.push({ stem, exePath });
  }

  const own = baseName(folder).toLowerCase();
  return candidates.find((c) => c.stem.toLowerCase() === own) ?? candidates[0] ?? null;
}

// ---- one path ----

function card(
  kind: DropKind,
  path: string,
  fields: { stem: string; exe_path: string | null; file_path: string; cwd: string },
  warnings: string[] = [],
): DropCard {
  return {
    kind,
    path,
    entry: {
      name: nameFromStem(fields.stem),
      exe_path: fields.exe_path ?? "",
      file_path: fields.file_path,
      cwd: fields.cwd,
      ...DROP_ENTRY_DEFAULTS,
    },
    needsInput: fields.exe_path ? [] : ["exe_path"],
    warnings,
  };
}

const reject = (path: string, reason: string): DropRejection => ({ kind: "unsupported", path, reason });

async function classifyExecutable(fs: FsAdapter, path: string): Promise<DropCard> {
  const stem = stemOf(path);
  const folder = parentDir(path);
  const unity = await fs.isDir(joinPath(folder, `${stem}_Data`));
  return card(unity ? "unity" : "executable", path, { stem, exe_path: path, file_path: "", cwd: folder });
}

async function classifyFolder(fs: FsAdapter, path: string, options: DropAnalysisOptions): Promise<DropResult> {
  if (options.os === "macos" && extensionOf(path) === ".app") return classifyExecutable(fs, path);
  const build = await findUnityBuild(fs, path);
  if (!build) return reject(path, textsFor(options.os).folderRefusal);
  return card("unity", path, { stem: build.stem, exe_path: build.exePath, file_path: "", cwd: trimSeparators(path) });
}

/** One dropped path read into a card or a refusal; never fails. */
export async function classifyPath(
  path: string,
  fs: FsAdapter,
  options: DropAnalysisOptions,
  tools: ToolLocator,
): Promise<DropResult> {
  try {
    if (!(await fs.exists(path))) return reject(path, "this path no longer exists");
    if (await fs.isDir(path)) return await classifyFolder(fs, path, options);

    const stem = stemOf(path);
    const cwd = parentDir(path);
    const extension = extensionOf(path);
    switch (extension) {
      case ".toe":
        return card("touchdesigner", path, { stem, exe_path: await tools.touchDesigner(), file_path: path, cwd });
      case ".exe":
        return await classifyExecutable(fs, path);
      case ".bat":
      case ".cmd":
        return card("script", path, { stem, exe_path: path, file_path: "", cwd });
      case ".py":
        return card("script", path, { stem, exe_path: await tools.python(), file_path: path, cwd });
      case ".ps1":
        return card(
          "script",
          path,
          { stem, exe_path: await tools.powershell(), file_path: path, cwd },
          /\s/.test(path) ? [POWERSHELL_SPACE_WARNING] : [],
        );
      case "":
        return reject(path, "quarvel does not know how to launch a file with no extension");
      default:
        return reject(path, `quarvel does not know how to launch a ${extension} file`);
    }
  } catch (error) {
    return reject(path, `could not read this path (${errorText(error)})`);
  }
}

/** Every path analysed at once, one result per path in order; the tool lookups are shared. */
export async function dropAnalysis(
  paths: readonly string[],
  fs: FsAdapter,
  overrides: Partial<DropAnalysisOptions> = {},
): Promise<DropResult[]> {
  const options: DropAnalysisOptions = { ...DEFAULT_DROP_OPTIONS, ...overrides };
  const tools = new ToolLocator(fs, options);
  return Promise.all(paths.map((path) => classifyPath(path, fs, options, tools)));
}

/** The cards (copied with exactly their own fields) and the refusals, each in order. */
export function splitDropResults(results: readonly DropResult[]): { cards: DropCard[]; rejections: DropRejection[] } {
  const cards: DropCard[] = [];
  const rejections: DropRejection[] = [];
  for (const result of results) {
    if (isDropCard(result)) {
      const { kind, path, entry, needsInput, warnings } = result;
      cards.push({ kind, path, entry, needsInput, warnings });
    } else {
      rejections.push(result);
    }
  }
  return { cards, rejections };
}
