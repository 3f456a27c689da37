// An in-memory file system for the drop analysis's tests; it records every question.

import type { FsAdapter } from "./analysis";

const norm = (path: string) => path.replace(/[\\/]+/g, "/").replace(/(.)\/$/, "$1");

export class FakeFs implements FsAdapter {
  private readonly nodes = new Map<string, "dir" | "file">();
  readonly asked: string[] = [];
  /** Paths whose listing fails. */
  readonly unreadable = new Set<string>();

  /** Folders end in a separator; their parents are made too. */
  constructor(paths: readonly string[] = []) {
    for (const path of paths) this.add(path);
  }

  add(path: string): this {
    const isDir = /[\\/]$/.test(path);
    const key = norm(path);
    this.nodes.set(key, isDir ? "dir" : "file");
    for (let at = key.lastIndexOf("/"); at > 0; at = key.lastIndexOf("/", at - 1)) {
      const parent = key.slice(0, at);
      if (!this.nodes.has(parent)) this.nodes.set(parent, "dir");
    }
    return this;
  }

  async exists(path: string) {
    this.asked.push(`exists ${path}`);
    return this.nodes.has(norm(path));
  }

  async isDir(path: string) {
    this.asked.push(`isDir ${path}`);
    return this.nodes.get(norm(path)) === "dir";
  }

  async listDir(path: string) {
    this.asked.push(`listDir ${path}`);
    const key = norm(path);
    if (this.unreadable.has(key)) throw new Error(`${path}: permission denied`);
    if (this.nodes.get(key) !== "dir") throw new Error(`${path}: not a folder`);
    const names: string[] = [];
    for (const node of this.nodes.keys()) {
      const at = node.lastIndexOf("/");
      if (at >= 0 && node.slice(0, at) === key) names.push(node.slice(at + 1));
    }
    return names;
  }

  count(question: string): number {
    return this.asked.filter((asked) => asked === question).length;
  }
}
