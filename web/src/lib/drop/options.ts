// The analysis options for one drop: the defaults, the user's own Python installs, the platform.

import { currentPlatform, type Platform } from "../platform";
import { localDataDir } from "../shell";
import { DEFAULT_DROP_OPTIONS, type DropAnalysisOptions, type FsAdapter } from "./analysis";
import { naturalCompare } from "./naturalCompare";
import { joinPath } from "./paths";

/**
 * The Python launcher and the per-user Python installs (newest first) under the user's local
 * application-data folder, after the system-wide launcher.
 */
export async function localPythonCandidates(
  fs: FsAdapter,
  resolveLocalData: () => Promise<string> = localDataDir,
): Promise<string[]> {
  const pythonFolder = joinPath(await resolveLocalData(), "Programs", "Python");
  const candidates = [...DEFAULT_DROP_OPTIONS.pythonCandidates, joinPath(pythonFolder, "Launcher", "py.exe")];
  if (await fs.isDir(pythonFolder)) {
    const installs = (await fs.listDir(pythonFolder))
      .filter((name) => /^python\d/i.test(name))
      .sort((a, b) => naturalCompare(b, a));
    for (const install of installs) candidates.push(joinPath(pythonFolder, install, "python.exe"));
  }
  return candidates;
}

/** The defaults with the per-user Python candidates (kept as they are when these cannot be read). */
export async function dropAnalysisOptions(
  fs: FsAdapter,
  {
    resolveLocalData = localDataDir,
    platform = currentPlatform(),
  }: { resolveLocalData?: () => Promise<string>; platform?: Platform } = {},
): Promise<DropAnalysisOptions> {
  let pythonCandidates = [...DEFAULT_DROP_OPTIONS.pythonCandidates];
  try {
    pythonCandidates = await localPythonCandidates(fs, resolveLocalData);
  } catch {
    // no per-user installs to offer
  }
  return { ...DEFAULT_DROP_OPTIONS, pythonCandidates, os: platform };
}
