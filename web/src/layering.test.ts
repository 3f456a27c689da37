// @vitest-environment node
// The page's layers, read from its import graph: models <- lib <- stores <- hooks <- components
// <- app. Each layer imports only those below it; views never reach the host, the shell or
// the helper runner, not even through another module; and views do not toast by themselves.

import { readdirSync, readFileSync } from "node:fs";
import { dirname, join, posix, relative } from "node:path";
import { fileURLToPath } from "node:url";
import ts from "typescript";
import { describe, expect, it } from "vitest";

type Sources = Map<string, string>;

const SRC = dirname(fileURLToPath(import.meta.url));

const isTestSource = (path: string) => /\.(test|testing)\.tsx?$/.test(path) || path.startsWith("test/");

/** The page's program sources (tests and their helpers left out), by path below src/. */
function readSources(): Sources {
  const sources: Sources = new Map();
  const walk = (folder: string) => {
    for (const entry of readdirSync(folder, { withFileTypes: true })) {
      const path = join(folder, entry.name);
      if (entry.isDirectory()) walk(path);
      else if (/\.tsx?$/.test(entry.name) && !entry.name.endsWith(".d.ts")) {
        const name = relative(SRC, path).split("\\").join("/");
        if (!isTestSource(name)) sources.set(name, readFileSync(path, "utf8"));
      }
    }
  };
  walk(SRC);
  return sources;
}

type Layer = "models" | "lib" | "stores" | "hooks" | "components" | "app";

const layerOf = (path: string): Layer => {
  const top = path.split("/")[0];
  return (["models", "lib", "stores", "hooks", "components"] as const).find((layer) => layer === top) ?? "app";
};

/** The running platform's wording: the one module of lib/ a view may use. */
const VIEW_LIB = "lib/runningPlatform.ts";

const ALLOWED: Record<Layer, readonly Layer[]> = {
  models: ["models"],
  lib: ["lib", "models"],
  stores: ["stores", "lib", "models"],
  hooks: ["hooks", "stores", "lib", "models"],
  components: ["components", "hooks", "models"],
  app: ["app", "components", "hooks", "stores", "lib", "models"],
};

/** The host, the shell, the helper runner and what stands on them: out of a view's reach, however far. */
const outOfViewReach = (path: string) =>
  ["lib/host.ts", "lib/shell.ts", "lib/agentHelper.ts"].includes(path) || ["stores", "app"].includes(layerOf(path));

interface Imports {
  /** Paths below src/ of the modules imported by relative specifiers (types and re-exports included). */
  local: string[];
  problems: string[];
}

function importsOf(path: string, sources: Sources): Imports {
  const text = sources.get(path)!;
  const local: string[] = [];
  const problems: string[] = [];
  for (const { fileName: spec } of ts.preProcessFile(text, true, true).importedFiles) {
    if (!spec.startsWith(".")) continue;
    const base = posix.normalize(posix.join(posix.dirname(path), spec));
    const target = [base, `${base}.ts`, `${base}.tsx`, `${base}/index.ts`, `${base}/index.tsx`].find((p) => sources.has(p));
    if (target) local.push(target);
    else if (!/\.(css|json|svg|png)$/.test(spec)) problems.push(`${path}: cannot resolve "${spec}"`);
  }
  // A toast is the application's to show: views hand what happened back through a callback.
  if (layerOf(path) === "components" && /import\s*{[^}]*\btoast\b[^}]*}\s*from\s*["']sonner["']/.test(text)) {
    problems.push(`${path}: imports sonner's toast`);
  }
  return { local, problems };
}

/** Every break of the page's layering, one line each. */
function layerViolations(sources: Sources): string[] {
  const graph = new Map<string, string[]>();
  const problems: string[] = [];
  for (const path of sources.keys()) {
    const { local, problems: found } = importsOf(path, sources);
    graph.set(path, local);
    problems.push(...found);
  }
  for (const [path, targets] of graph) {
    const layer = layerOf(path);
    for (const target of targets) {
      const allowed = ALLOWED[layer].includes(layerOf(target)) || (layer === "components" && target === VIEW_LIB);
      if (!allowed) problems.push(`${path}: ${layer}/ may not import ${target}`);
    }
    if (layer !== "components") continue;
    // Breadth first from the view, so that each module out of its reach is named with its shortest road.
    const via = new Map<string, string>([[path, ""]]);
    const queue = [path];
    while (queue.length > 0) {
      const current = queue.shift()!;
      for (const next of graph.get(current) ?? []) {
        if (via.has(next)) continue;
        via.set(next, current);
        queue.push(next);
        // A direct import is reported above.
        if (!outOfViewReach(next) || current === path) continue;
        const road: string[] = [];
        for (let step = current; step !== path; step = via.get(step)!) road.unshift(step);
        problems.push(`${path}: reaches ${next} through ${road.join(" -> ")}`);
      }
    }
  }
  return problems.sort();
}

describe("the page's layers", () => {
  const sources = readSources();

  it("hold in the page's sources", () => {
    expect(sources.size).toBeGreaterThan(50);
    expect(layerViolations(sources)).toEqual([]);
  });

  // Each planted module breaks one rule; the check names it.
  it.each([
    ["components/add/Planted.tsx", 'import { dropAnalysis } from "../../lib/drop";', "reaches lib/shell.ts through lib/drop/index.ts -> lib/drop/fsAdapter.ts"],
    ["components/shell/Planted.tsx", 'import { DRAG_REGION_ATTRIBUTE } from "../../lib/shell";', "components/ may not import lib/shell.ts"],
    ["components/Planted.tsx", 'import { useHostFacts } from "../hooks/useHostFacts";', "reaches lib/host.ts through hooks/useHostFacts.ts"],
    ["components/Planted.tsx", 'import { toast } from "sonner";', "imports sonner's toast"],
    ["components/Planted.tsx", 'import { pickFile } from "../lib/platform";', "components/ may not import lib/platform.ts"],
    ["components/Planted.tsx", 'const host = () => import("../lib/agentHelper");', "components/ may not import lib/agentHelper.ts"],
    ["models/planted.ts", 'import type { ServiceStatus } from "../lib/host";', "models/ may not import lib/host.ts"],
    ["models/planted.ts", 'export * from "../lib/runningPlatform";', "models/ may not import lib/runningPlatform.ts"],
    ["lib/planted.ts", 'import { useConfigStore } from "../stores/configStore";', "lib/ may not import stores/configStore.ts"],
    ["stores/planted.ts", 'import { useHostValue } from "../hooks/useHostValue";', "stores/ may not import hooks/useHostValue.ts"],
    ["hooks/planted.ts", 'import { ProcessList } from "../components/process/ProcessList";', "hooks/ may not import components/process/ProcessList.tsx"],
    ["components/Planted.tsx", 'import { gone } from "./nowhere";', 'cannot resolve "./nowhere"'],
  ])("a planted %s with %s breaks them", (path, text, problem) => {
    const found = layerViolations(new Map(sources).set(path, text));
    expect(found).toContainEqual(expect.stringContaining(`${path}: ${problem}`));
    expect(found.filter((line) => !line.startsWith(`${path}: `))).toEqual([]);
  });
});
