import { LosslessNumber } from "lossless-json";
import { describe, expect, it } from "vitest";
import { textsFor } from "../lib/platform";
import {
  NOT_AN_OBJECT,
  appendProcess,
  applyDraft,
  copyName,
  draftOf,
  draftsEqual,
  duplicateProcess,
  expectedExes,
  findProcess,
  firebaseOf,
  isSet,
  launchModeBlocker,
  launchModeOf,
  moveProcess,
  newProcessEntry,
  normalizeDraft,
  numberOf,
  priorityOf,
  processesOf,
  removeProcess,
  scheduleSummary,
  setLaunchMode,
  setPriority,
  setSchedules,
  setVisibility,
  textOf,
  uniqueName,
  updateProcess,
  visibilityOf,
  withProcesses,
  type MachineConfig,
  type ProcessDraft,
  type ProcessEntry,
} from "./processModel";

const ln = (text: string) => new LosslessNumber(text);
const entry = (fields: Record<string, unknown> = {}): ProcessEntry =>
  ({ id: "p1", ...fields }) as ProcessEntry;
const ids = (config: MachineConfig) => processesOf(config).map((e) => e.id);

function deepFreeze<T>(value: T): T {
  if (typeof value === "object" && value !== null && !Object.isFrozen(value)) {
    Object.freeze(value);
    for (const key of Object.keys(value)) deepFreeze((value as Record<string, unknown>)[key]);
  }
  return value;
}

describe("value readers", () => {
  it.each([
    [undefined, ""],
    [null, ""],
    ["x", "x"],
    [false, "false"],
    [7, "7"],
    [1.5, "1.5"],
    [ln("10.0"), "10"],
    [ln("1.50"), "1.5"],
    [ln("9007199254740993"), "9007199254740993"],
    [ln("-0.5"), "-0.5"],
  ])("textOf(%j) is %j", (value, text) => {
    expect(textOf(value)).toBe(text);
  });

  it.each([
    [undefined, false],
    [null, false],
    [false, false],
    [0, false],
    ["", false],
    [ln("0"), false],
    [ln("0.0"), false],
    [true, true],
    [1, true],
    [ln("1"), true],
    ["false", true],
    [{}, true],
  ])("isSet(%j) is %s", (value, set) => {
    expect(isSet(value)).toBe(set);
  });

  it("numberOf reads plain and kept numbers, nothing else", () => {
    expect(numberOf(ln("3"))).toBe(3);
    expect(numberOf(2.5)).toBe(2.5);
    expect(numberOf("3")).toBeUndefined();
  });

  it.each([
    [{}, []],
    [{ processes: { a: 1 } }, []],
    [{ processes: "x" }, []],
    [null, []],
    [[{ id: "a" }], []],
  ])("processesOf(%j) is an empty list", (config, list) => {
    expect(processesOf(config as MachineConfig)).toEqual(list);
  });

  it("firebaseOf treats anything but an object as empty", () => {
    expect(firebaseOf({ firebase: "on" })).toEqual({});
    expect(firebaseOf({ firebase: [1] })).toEqual({});
    expect(firebaseOf({ firebase: { site_id: "s" } })).toEqual({ site_id: "s" });
  });

  it("findProcess gives the first entry with the id", () => {
    const config = { processes: [{ id: "a", name: "one" }, { id: "a", name: "two" }] };
    expect(findProcess(config, "a")?.name).toBe("one");
    expect(findProcess(config, "b")).toBeUndefined();
  });
});

describe("entry readers", () => {
  it.each([
    [{ launch_mode: "scheduled", autolaunch: false }, "scheduled"],
    [{ launch_mode: "always" }, "always"],
    [{ launch_mode: "off", autolaunch: true }, "off"],
    [{ autolaunch: true }, "always"],
    [{ autolaunch: ln("1") }, "always"],
    [{ autolaunch: ln("0") }, "off"],
    [{ autolaunch: "" }, "off"],
    [{ launch_mode: "sometimes", autolaunch: false }, "off"],
    [{ launch_mode: "Always", autolaunch: "yes" }, "always"],
    [{}, "off"],
  ])("launchModeOf(%j) is %s", (fields, mode) => {
    expect(launchModeOf(entry(fields))).toBe(mode);
  });

  it.each([
    ["High", "High"],
    ["Realtime", "Realtime"],
    ["high", "Normal"],
    [undefined, "Normal"],
    [3, "Normal"],
  ])("priorityOf(%j) is %s", (priority, expected) => {
    expect(priorityOf(entry({ priority }))).toBe(expected);
  });

  it.each([
    ["Hidden", "Hidden"],
    ["Hide", "Hidden"],
    ["hidden", "Normal"],
    [undefined, "Normal"],
  ])("visibilityOf(%j) is %s", (visibility, expected) => {
    expect(visibilityOf(entry({ visibility }))).toBe(expected);
  });

  it("a legacy Hide stays until the visibility is changed, which writes Hidden", () => {
    const legacy = entry({ visibility: "Hide" });
    expect(setPriority(legacy, "High").visibility).toBe("Hide");
    expect(setVisibility(legacy, "Hidden").visibility).toBe("Hidden");
  });

  it("draftOf reads texts, numbers as their shortest decimal", () => {
    const draft = draftOf(entry({ name: "cam", time_delay: ln("1.50"), time_to_init: 12, relaunch_attempts: null }));
    expect(draft).toEqual({
      name: "cam",
      exe_path: "",
      file_path: "",
      cwd: "",
      time_delay: "1.5",
      time_to_init: "12",
      relaunch_attempts: "",
    });
    expect(draftsEqual(draft, { ...draft })).toBe(true);
    expect(draftsEqual(draft, { ...draft, cwd: " " })).toBe(false);
  });

  const draft = (fields: Partial<ProcessDraft>): ProcessDraft => ({
    name: "n",
    exe_path: "e",
    file_path: "f",
    cwd: "c",
    time_delay: "0",
    time_to_init: "10",
    relaunch_attempts: "5",
    ...fields,
  });

  it.each<[Partial<ProcessDraft>, Partial<ProcessDraft>]>([
    [{ time_to_init: "5" }, { time_to_init: "10" }],
    [{ time_to_init: "abc" }, { time_to_init: "10" }],
    [{ time_to_init: "" }, { time_to_init: "10" }],
    [{ time_to_init: "Infinity" }, { time_to_init: "10" }],
    [{ time_to_init: "10.5" }, { time_to_init: "10.5" }],
    [{ time_to_init: "0x10" }, { time_to_init: "0x10" }],
    [{ time_delay: "-1" }, { time_delay: "0" }],
    [{ time_delay: "1.5" }, { time_delay: "1.5" }],
    [{ time_delay: "1.50" }, { time_delay: "1.50" }],
    [{ time_delay: "  " }, { time_delay: "0" }],
    [{ time_delay: "1e2" }, { time_delay: "1e2" }],
    [{ relaunch_attempts: "2.5" }, { relaunch_attempts: "5" }],
    [{ relaunch_attempts: " 7 " }, { relaunch_attempts: "7" }],
    [{ relaunch_attempts: "3.0" }, { relaunch_attempts: "3.0" }],
    [{ relaunch_attempts: "-1" }, { relaunch_attempts: "5" }],
    [{ relaunch_attempts: "0" }, { relaunch_attempts: "0" }],
    [{ relaunch_attempts: "0b11" }, { relaunch_attempts: "0b11" }],
    [{ relaunch_attempts: "-0x1" }, { relaunch_attempts: "5" }],
    [{ name: "  cam  ", exe_path: "\tC:\\a b\\x.exe \n", cwd: " " }, { name: "cam", exe_path: "C:\\a b\\x.exe", cwd: "" }],
  ])("normalizeDraft(%j) gives %j", (fields, changed) => {
    expect(normalizeDraft(draft(fields))).toEqual(draft({ ...fields, ...changed }));
  });

  it.each([
    [{ name: " ", exe_path: "C:\\x.exe" }, "windows", "name is required before a launch mode can be set"],
    [{ name: "cam", exe_path: "  " }, "windows", "an exe path is required before a launch mode can be set"],
    [{ name: "cam" }, "linux", "a program path is required before a launch mode can be set"],
    [{ name: "cam", exe_path: "C:\\x.exe" }, "windows", undefined],
  ] as const)("launchModeBlocker(%j) on %s", (fields, platform, reason) => {
    expect(launchModeBlocker(entry(fields), textsFor(platform))).toBe(reason);
  });

  it.each([
    ["C:\\apps\\run.BAT", ["cmd.exe"]],
    ["  start.cmd ", ["cmd.exe"]],
    // A path with a folder is that file alone: the bare name would match a copy elsewhere.
    ["C:/x/y.exe", ["C:/x/y.exe"]],
    ["C:\\x\\y.exe", ["C:\\x\\y.exe"]],
    ["/usr/bin/python3", ["/usr/bin/python3"]],
    [" y.exe ", ["y.exe"]],
    ["C:\\x\\", ["C:\\x\\"]],
    ["   ", []],
    [undefined, []],
  ])("expectedExes(%j) is %j", (exe_path, names) => {
    expect(expectedExes(entry({ exe_path }))).toEqual(names);
  });

  it.each([
    [null, "(no schedule set — runs at all times)"],
    [[], "(no schedule set — runs at all times)"],
    [
      [{ days: ["mon", "tue", "wed", "thu", "fri"], ranges: [{ start: "09:00", stop: "17:00" }] }],
      "mon, tue, wed, thu, fri: 09:00-17:00",
    ],
    [[{ days: [], ranges: [{ start: "09:00", stop: "17:00" }] }], "all days: 09:00-17:00"],
    [
      [
        { days: ["sat", "fri"], ranges: [{ start: "22:00", stop: "02:00" }, { start: "", stop: "03:00" }, { start: "08:00", stop: "08:00" }] },
        { days: ["mon"], ranges: [{ start: "09:00" }] },
        { days: "mon", ranges: [{ start: "10:00", stop: "11:00" }] },
      ],
      "sat, fri: 22:00-02:00, 08:00-08:00 | all days: 10:00-11:00",
    ],
    [[{ days: ["mon"], ranges: "09:00-10:00" }], "(no schedule set — runs at all times)"],
  ])("scheduleSummary(%j) is %j", (schedules, summary) => {
    expect(scheduleSummary(entry({ schedules: schedules as ProcessEntry["schedules"] }))).toBe(summary);
  });
});

describe("entry changes", () => {
  it.each([
    ["off", false],
    ["always", true],
    ["scheduled", true],
  ] as const)("setLaunchMode %s writes both keys", (mode, autolaunch) => {
    const next = setLaunchMode(entry({ launch_mode: "always", autolaunch: true }), mode);
    expect(next).toEqual({ id: "p1", launch_mode: mode, autolaunch });
  });

  it("setLaunchMode adds missing keys after the others", () => {
    expect(Object.keys(setLaunchMode(entry({ autolaunch: true, x: 1 }), "off"))).toEqual([
      "id",
      "autolaunch",
      "x",
      "launch_mode",
    ]);
  });
});

describe("document changes", () => {
  const config = (): MachineConfig => ({
    firebase: { enabled: true },
    processes: [
      { id: "a", name: "cam" },
      { id: "b", name: "show" },
      { id: "c", name: "audio" },
    ],
    environment: "production",
  });

  it("adding to an empty document writes only processes", () => {
    const next = appendProcess({}, newProcessEntry("11111111-2222-4333-8444-555555555555"));
    expect(Object.keys(next)).toEqual(["processes"]);
    expect(Object.keys((next.processes as ProcessEntry[])[0])).toEqual([
      "id",
      "name",
      "exe_path",
      "file_path",
      "cwd",
      "priority",
      "visibility",
      "time_delay",
      "time_to_init",
      "relaunch_attempts",
      "launch_mode",
      "autolaunch",
      "schedules",
    ]);
    expect((next.processes as ProcessEntry[])[0]).toMatchObject({
      name: "untitled process",
      priority: "Normal",
      visibility: "Normal",
      time_delay: "0",
      time_to_init: "10",
      relaunch_attempts: "5",
      launch_mode: "off",
      autolaunch: false,
      schedules: null,
    });
  });

  it.each([{ processes: { a: 1 }, z: 1 }, { processes: "text", z: 1 }])(
    "processes that are not a list are replaced in place at the first change (%j)",
    (doc) => {
      const next = appendProcess(doc, newProcessEntry("x"));
      expect(Object.keys(next)).toEqual(["processes", "z"]);
      expect(ids(next)).toEqual(["x"]);
    },
  );

  it("a missing processes key is added last", () => {
    expect(Object.keys(withProcesses({ b: 1, a: 2 }, []))).toEqual(["b", "a", "processes"]);
  });

  it.each([[null], [[1, 2]], [5], ["text"]])("changes to a document that is not an object fail (%j)", (doc) => {
    const bad = doc as unknown as MachineConfig;
    expect(() => appendProcess(bad, newProcessEntry("x"))).toThrow(NOT_AN_OBJECT);
    expect(() => removeProcess(bad, "x")).toThrow(NOT_AN_OBJECT);
  });

  it.each([
    [[], "untitled process", "untitled process"],
    [["untitled process"], "untitled process", "untitled process 2"],
    [[" untitled process "], "untitled process", "untitled process 2"],
    [["untitled process", "untitled process 2", "untitled process 4"], "untitled process", "untitled process 3"],
    [["cam"], "cam", "cam 2"],
    [["Cam"], "cam", "cam"],
  ])("uniqueName among %j for %j is %j", (names, base, expected) => {
    expect(uniqueName(names.map((name, i) => entry({ id: String(i), name })), base)).toBe(expected);
  });

  it("adding two processes in a row gives untitled process and untitled process 2", () => {
    const add = (doc: MachineConfig, id: string) => appendProcess(doc, newProcessEntry(id, uniqueName(processesOf(doc))));
    const twice = add(add({}, "x"), "y");
    expect(processesOf(twice).map((e) => e.name)).toEqual(["untitled process", "untitled process 2"]);
  });

  it.each([
    [["cam"], "cam", "cam (copy)"],
    [["cam", "cam (copy)"], "cam", "cam (copy 2)"],
    [["cam", "cam (copy)", "cam (copy 2)"], "cam", "cam (copy 3)"],
    [["cam", " cam (copy)"], "cam", "cam (copy)"],
    [[""], "", " (copy)"],
  ])("copyName among %j for %j is %j", (names, base, expected) => {
    expect(copyName(names, base)).toBe(expected);
  });

  it("updateProcess changes a copy of the entry and fails for an id that is gone", () => {
    const before = deepFreeze(config());
    const next = updateProcess(before, "b", (e) => setPriority(e, "High"));
    expect(processesOf(next)[1]).toEqual({ id: "b", name: "show", priority: "High" });
    expect(processesOf(next)[0]).toBe(processesOf(before)[0]);
    expect(() => updateProcess(before, "zz", (e) => e)).toThrow("process zz is no longer in config.json");
  });

  it("removeProcess removes every entry with the id", () => {
    const doc = { processes: [{ id: "a" }, { id: "b" }, { id: "a" }] };
    expect(ids(removeProcess(doc, "a"))).toEqual(["b"]);
  });

  it.each([
    ["a", 2, ["b", "c", "a"]],
    ["c", 0, ["c", "a", "b"]],
    ["b", 0, ["b", "a", "c"]],
  ])("moveProcess(%s to %i)", (id, to, order) => {
    expect(ids(moveProcess(config(), id, to))).toEqual(order);
  });

  it.each([
    ["b", 1],
    ["zz", 0],
    ["a", -1],
    ["a", 3],
    ["a", 1.5],
  ])("moveProcess(%s to %s) gives the document unchanged", (id, to) => {
    const doc = config();
    expect(moveProcess(doc, id, to)).toBe(doc);
  });

  it("duplicateProcess appends a deep copy that is off, with the new id and a copy name", () => {
    const schedules = [{ days: ["mon"], ranges: [{ start: "09:00", stop: "10:00" }] }];
    const doc = deepFreeze({
      processes: [
        { id: "a", processId: "a", name: "cam", launch_mode: "always", autolaunch: true, schedules, extra: ln("10.0") },
        { id: "b", name: "cam (copy)", launch_mode: "scheduled" },
      ],
    });
    const next = duplicateProcess(doc, "a", "n");
    const copy = processesOf(next)[2];
    expect(copy).toEqual({
      id: "n",
      processId: "n",
      name: "cam (copy 2)",
      launch_mode: "off",
      autolaunch: false,
      schedules,
      extra: ln("10.0"),
    });
    expect(Object.keys(copy)).toEqual(["id", "processId", "name", "launch_mode", "autolaunch", "schedules", "extra"]);
    expect(copy.schedules).not.toBe(schedules);
    expect(copy.schedules![0].ranges).not.toBe(schedules[0].ranges);
    expect(copy.extra).toBeInstanceOf(LosslessNumber);

    const plain = processesOf(duplicateProcess(doc, "b", "m"))[2];
    expect(plain).toEqual({ id: "m", name: "cam (copy) (copy)", launch_mode: "off" });
    expect(() => duplicateProcess(doc, "zz", "m")).toThrow("process zz is no longer in config.json");
  });

  it("a copied __proto__ key stays a plain key", () => {
    const source = JSON.parse('{"id":"a","name":"cam","__proto__":{"x":1}}') as ProcessEntry;
    const copy = processesOf(duplicateProcess({ processes: [source] }, "a", "n"))[1];
    expect(Object.keys(copy)).toContain("__proto__");
    expect(Object.getPrototypeOf(copy)).toBe(Object.prototype);
  });
});

// A small deterministic generator for the key-keeping property below.
function random(seed: number) {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}

describe("every change keeps the keys it does not set, in place", () => {
  const KNOWN = ["id", "name", "exe_path", "priority", "visibility", "launch_mode", "autolaunch", "schedules", "processId"];
  const EXTRA = ["note", "owner", "x_flag", "legacy", "zz", "tag"];

  function randomEntry(next: () => number, id: string): ProcessEntry {
    const keys = [...KNOWN.slice(1), ...EXTRA].filter(() => next() < 0.5);
    keys.splice(Math.floor(next() * (keys.length + 1)), 0, "id");
    const out: Record<string, unknown> = {};
    for (const key of keys) out[key] = key === "id" ? id : next() < 0.3 ? ln(String(Math.floor(next() * 1e6)) + ".0") : `v${key}`;
    return out as ProcessEntry;
  }

  function randomDoc(next: () => number): MachineConfig {
    const doc: Record<string, unknown> = {};
    const top = ["firebase", "environment", "custom", "version"].filter(() => next() < 0.6);
    if (next() < 0.8) top.splice(Math.floor(next() * (top.length + 1)), 0, "processes");
    for (const key of top) {
      doc[key] = key === "processes" ? ["a", "b", "c"].map((id) => randomEntry(next, id)) : { inner: ln("1.0") };
    }
    return doc;
  }

  /** `after` lists the keys of `before` first, in their order and unchanged unless set; then only set keys. */
  function expectKept(before: object, after: object, set: readonly string[]) {
    const b = before as Record<string, unknown>;
    const a = after as Record<string, unknown>;
    const beforeKeys = Object.keys(b);
    const afterKeys = Object.keys(a);
    expect(afterKeys.slice(0, beforeKeys.length)).toEqual(beforeKeys);
    for (const key of afterKeys.slice(beforeKeys.length)) expect(set).toContain(key);
    for (const key of beforeKeys) if (!set.includes(key)) expect(a[key]).toBe(b[key]);
  }

  const draft: ProcessDraft = {
    name: "n",
    exe_path: "e",
    file_path: "f",
    cwd: "c",
    time_delay: "1",
    time_to_init: "11",
    relaunch_attempts: "2",
  };

  const entryChanges: [string, (e: ProcessEntry) => ProcessEntry, string[]][] = [
    ["applyDraft", (e) => applyDraft(e, draft), Object.keys(draft)],
    ["setLaunchMode", (e) => setLaunchMode(e, "scheduled"), ["launch_mode", "autolaunch"]],
    ["setPriority", (e) => setPriority(e, "Low"), ["priority"]],
    ["setVisibility", (e) => setVisibility(e, "Hidden"), ["visibility"]],
    ["setSchedules", (e) => setSchedules(e, []), ["schedules"]],
  ];

  it.each(entryChanges)("%s", (_name, change, set) => {
    const next = random(7);
    for (let round = 0; round < 200; round++) {
      const before = deepFreeze(randomEntry(next, "a"));
      expectKept(before, change(before), set);
    }
  });

  const docChanges: [string, (d: MachineConfig) => MachineConfig][] = [
    ["appendProcess", (d) => appendProcess(d, newProcessEntry("n"))],
    ["removeProcess", (d) => removeProcess(d, "b")],
    ["moveProcess", (d) => moveProcess(d, "a", 2)],
    ["updateProcess", (d) => updateProcess(d, "b", (e) => setLaunchMode(e, "always"))],
    ["duplicateProcess", (d) => duplicateProcess(d, "c", "n")],
  ];

  it.each(docChanges)("%s", (_name, change) => {
    const next = random(11);
    for (let round = 0; round < 200; round++) {
      const before = deepFreeze(randomDoc(next));
      const hasList = Array.isArray(before.processes);
      // Changing or copying an entry that is not there fails.
      if (!hasList && (_name === "updateProcess" || _name === "duplicateProcess")) continue;
      const after = change(before);
      expectKept(before, after, ["processes"]);
      // Entries the change does not touch are the same objects.
      for (const e of processesOf(after)) {
        const old = processesOf(before).find((o) => o.id === e.id);
        if (old && e !== old) expectKept(old, e, ["launch_mode", "autolaunch"]);
      }
    }
  });
});
