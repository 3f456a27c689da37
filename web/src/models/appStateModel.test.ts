import { describe, expect, it } from "vitest";
import {
  firstPid,
  isActiveStatus,
  markEntry,
  markKilled,
  markRestarting,
  parseAppStates,
  pidsOf,
  restoreEntry,
  startedAtOf,
  statusOf,
  type AppStates,
} from "./appStateModel";

describe("parseAppStates", () => {
  it.each([[null], [[{ id: "a" }]], [5], ["text"], [undefined]])("%j reads as an empty map", (doc) => {
    expect(parseAppStates(doc)).toEqual({});
  });

  it("keeps only decimal keys whose values are objects", () => {
    const doc = {
      meta: { id: "a" },
      "-5": { id: "a" },
      "12a": { id: "a" },
      "": { id: "a" },
      "7": null,
      "8": [1],
      "9": 3,
      "10": { id: "a", status: "RUNNING", extra: 1 },
      "0123": { id: "b" },
    };
    expect(parseAppStates(doc)).toEqual({ "10": { id: "a", status: "RUNNING", extra: 1 }, "0123": { id: "b" } });
  });
});

describe("newest-first readings", () => {
  const states: AppStates = {
    "100": { id: "p", status: "STOPPED", timestamp: 50 },
    "200": { id: "p", status: "RUNNING", timestamp: 40 },
    "300": { id: "q", status: "KILLED", timestamp: 10 },
  };

  it("the newest entry decides the status, active or not; active PIDs come first", () => {
    expect(statusOf(states, "p")).toBe("STOPPED");
    expect(pidsOf(states, "p")).toEqual([200, 100]);
    expect(firstPid(states, "p")).toBe(200);
    expect(startedAtOf(states, "p")).toBe(50_000);
  });

  it.each<[string, AppStates, string, number[]]>([
    [
      "equal times: the larger PID is newer",
      { "5": { id: "p", status: "STOPPED", timestamp: 9 }, "7": { id: "p", status: "KILLED", timestamp: 9 } },
      "KILLED",
      [7, 5],
    ],
    [
      "an active entry without a time is the newest",
      { "5": { id: "p", status: "STOPPED", timestamp: 1e12 }, "3": { id: "p", status: "LAUNCHING" } },
      "LAUNCHING",
      [3, 5],
    ],
    [
      "an inactive entry without a time is the oldest",
      { "5": { id: "p", status: "STOPPED", timestamp: 1 }, "9": { id: "p", status: "KILLED", timestamp: "x" as unknown as number } },
      "STOPPED",
      [5, 9],
    ],
    [
      "an unknown status reads as INACTIVE and sorts as one",
      { "5": { id: "p", status: "ZOMBIE" }, "4": { id: "p", status: "STOPPED" } },
      "INACTIVE",
      [5, 4],
    ],
    [
      "active first, each group newest first",
      {
        "1": { id: "p", status: "STOPPED", timestamp: 90 },
        "2": { id: "p", status: "RUNNING", timestamp: 10 },
        "3": { id: "p", status: "STALLED", timestamp: 20 },
        "4": { id: "p", status: "KILLED", timestamp: 95 },
        "5": { id: "other", status: "RUNNING", timestamp: 99 },
      },
      "KILLED",
      [3, 2, 4, 1],
    ],
    ["no entry", { "5": { id: "other", status: "RUNNING" } }, "INACTIVE", []],
  ])("%s", (_name, states, status, pids) => {
    expect(statusOf(states, "p")).toBe(status);
    expect(pidsOf(states, "p")).toEqual(pids);
  });

  it.each([
    [{ timestamp: 0 }, undefined],
    [{ timestamp: -3 }, undefined],
    [{ timestamp: "5" as unknown as number }, undefined],
    [{}, undefined],
    [{ timestamp: 1700000000.25 }, 1700000000250],
    // Microseconds written as seconds: beyond any date, so not known.
    [{ timestamp: 1.7e15 }, undefined],
    [{ timestamp: 8.64e12 }, 8.64e15],
    [{ timestamp: 8.64e12 + 1 }, undefined],
  ])("startedAtOf with %j", (fields, ms) => {
    expect(startedAtOf({ "1": { id: "p", status: "RUNNING", ...fields } }, "p")).toBe(ms);
  });

  it("knows the active statuses", () => {
    expect(["RUNNING", "LAUNCHING", "RESTARTING", "STALLED"].every(isActiveStatus)).toBe(true);
    expect(["QUEUED", "LAUNCH_FAILED", "KILLED", "STOPPED", "INACTIVE", "running"].some(isActiveStatus)).toBe(false);
  });
});

describe("markers", () => {
  it("keeps the entry's keys in place and adds missing ones status first", () => {
    const states = { "10": { timestamp: 5, id: "old", extra: true, status: "RUNNING" } };
    const killed = markKilled(states, 10, "p");
    expect(Object.keys(killed["10"])).toEqual(["timestamp", "id", "extra", "status"]);
    expect(killed["10"]).toEqual({ timestamp: 5, id: "p", extra: true, status: "KILLED" });
    expect(states["10"].status).toBe("RUNNING");

    const added = markRestarting({ "10": { timestamp: 5 } }, 10, "p");
    expect(Object.keys(added["10"])).toEqual(["timestamp", "status", "id"]);
  });

  it("creates an entry with status and id alone, leaving the others shared", () => {
    const states: AppStates = { "20": { id: "q", status: "ZOMBIE" } };
    const next = markEntry(states, 300, "p", "QUEUED");
    expect(next["300"]).toEqual({ status: "QUEUED", id: "p" });
    expect(next["20"]).toBe(states["20"]);
    expect(Object.keys(next)).toEqual(["20", "300"]);
  });

  it("restores a saved entry", () => {
    const saved = { id: "p", status: "RUNNING", timestamp: 3 };
    expect(restoreEntry(markKilled({ "4": saved }, 4, "p"), 4, saved)["4"]).toBe(saved);
  });
});
