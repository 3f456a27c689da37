// The analysis's file-system questions answered by the desktop shell.

import { fsExists, fsReadDir, fsStat } from "../shell";
import type { FsAdapter } from "./analysis";

export const fsAdapter: FsAdapter = {
  exists: (path) => fsExists(path).then(Boolean, () => false),
  isDir: (path) => fsStat(path).then((info) => info.isDirectory === true, () => false),
  listDir: async (path) => (await fsReadDir(path)).map((entry) => entry.name),
};
