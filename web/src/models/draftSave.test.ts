import { describe, expect, it } from "vitest";
import { planSave, repeatsSave, SAME_SAVE_WINDOW_MS } from "./draftSave";
import { STORED_DRAFT } from "../test/processFields";
import type { ProcessDraft } from "./processModel";

const draft = (fields: Partial<ProcessDraft> = {}): ProcessDraft => ({ ...STORED_DRAFT, ...fields });

describe("planSave", () => {
  // shown, baseline (what the fields showed), stored (the newest record) → the plan.
  it.each([
    ["an empty name", draft({ name: "  ", cwd: "D:\\x" }), draft(), draft(), { kind: "no-name" }],
    ["nothing changed", draft(), draft(), draft(), { kind: "unchanged", shown: draft() }],
    [
      "a blank timing field, which becomes its default as stored",
      draft({ time_delay: "abc" }),
      draft({ time_delay: "0" }),
      draft({ time_delay: "0" }),
      { kind: "unchanged", shown: draft({ time_delay: "0" }) },
    ],
    [
      "a field changed while another program changed another",
      draft({ name: "front cam" }),
      draft(),
      draft({ cwd: "D:\\moved" }),
      {
        kind: "save",
        changes: { name: "front cam" },
        target: draft({ name: "front cam", cwd: "D:\\moved" }),
        baseline: draft({ cwd: "D:\\moved" }),
      },
    ],
    [
      "a field changed to what another program already stored",
      draft({ cwd: "D:\\moved" }),
      draft(),
      draft({ cwd: "D:\\moved" }),
      { kind: "unchanged", shown: draft({ cwd: "D:\\moved" }) },
    ],
    [
      "an undo before the store caught up with the last save",
      draft({ name: "cam" }),
      draft({ name: "front cam" }),
      draft({ name: "front cam" }),
      { kind: "save", changes: { name: "cam" }, target: draft(), baseline: draft({ name: "front cam" }) },
    ],
    [
      "the typed text, trimmed and normalised",
      draft({ exe_path: " D:\\run.bat ", time_to_init: "5" }),
      draft(),
      draft(),
      {
        kind: "save",
        changes: { exe_path: "D:\\run.bat", time_to_init: "10" },
        target: draft({ exe_path: "D:\\run.bat", time_to_init: "10" }),
        baseline: draft(),
      },
    ],
  ])("%s", (_, shown, baseline, stored, plan) => {
    expect(planSave(shown, baseline, stored)).toEqual(plan);
  });
});

describe("repeatsSave", () => {
  const target = draft({ name: "front cam" });
  it.each([
    ["no save before", null, target, 1_000, false],
    ["the same fields at once", { draft: target, at: 1_000 }, target, 1_000 + SAME_SAVE_WINDOW_MS - 1, true],
    ["the same fields later", { draft: target, at: 1_000 }, target, 1_000 + SAME_SAVE_WINDOW_MS, false],
    ["other fields at once", { draft: draft(), at: 1_000 }, target, 1_000, false],
  ])("%s: %s", (_, last, next, now, repeats) => {
    expect(repeatsSave(last, next, now)).toBe(repeats);
  });
});
