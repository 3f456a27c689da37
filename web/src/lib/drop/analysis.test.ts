import { describe, expect, it } from "vitest";
import {
  DEFAULT_DROP_OPTIONS,
  POWERSHELL_SPACE_WARNING,
  dropAnalysis,
  findUnityBuild,
  kindPhrase,
  splitDropResults,
  type DropCard,
  type DropResult,
} from "./analysis";
import { FakeFs } from "./fakeFs.testing";
import { naturalCompare } from "./naturalCompare";
import { dropAnalysisOptions, localPythonCandidates } from "./options";
import { baseName, extensionOf, joinPath, parentDir, stemOf, trimSeparators } from "./paths";

const UNITY_REFUSAL = "this folder is not a unity build (no <name>.exe beside a <name>_Data folder)";

async function one(fs: FakeFs, path: string, overrides = {}): Promise<DropResult> {
  const [result] = await dropAnalysis([path], fs, overrides);
  return result;
}

describe("path operations", () => {
  it.each([
    // path, trimmed, base, parent, extension, stem
    ["C:\\Games\\Kiosk.exe", "C:\\Games\\Kiosk.exe", "Kiosk.exe", "C:\\Games", ".exe", "Kiosk"],
    ["/srv/show/Kiosk.EXE", "/srv/show/Kiosk.EXE", "Kiosk.EXE", "/srv/show", ".exe", "Kiosk"],
    ["C:/mixed\\dir/app.Py", "C:/mixed\\dir/app.Py", "app.Py", "C:/mixed\\dir", ".py", "app"],
    ["C:\\Kiosk.exe", "C:\\Kiosk.exe", "Kiosk.exe", "C:\\", ".exe", "Kiosk"],
    ["C:/Kiosk.exe", "C:/Kiosk.exe", "Kiosk.exe", "C:/", ".exe", "Kiosk"],
    ["/Kiosk.exe", "/Kiosk.exe", "Kiosk.exe", "/", ".exe", "Kiosk"],
    ["D:\\Builds\\Game\\\\", "D:\\Builds\\Game", "Game", "D:\\Builds", "", "Game"],
    ["/home/u/build///", "/home/u/build", "build", "/home/u", "", "build"],
    ["\\\\", "\\\\", "", "\\", "", ""],
    ["C:\\x\\.profile", "C:\\x\\.profile", ".profile", "C:\\x", "", ".profile"],
    ["C:\\x\\archive.tar.GZ", "C:\\x\\archive.tar.GZ", "archive.tar.GZ", "C:\\x", ".gz", "archive.tar"],
    ["notes", "notes", "notes", "", "", "notes"],
  ])("%s", (path, trimmed, base, parent, extension, stem) => {
    expect(trimSeparators(path)).toBe(trimmed);
    expect(baseName(path)).toBe(base);
    expect(parentDir(path)).toBe(parent);
    expect(extensionOf(path)).toBe(extension);
    expect(stemOf(path)).toBe(stem);
  });

  it.each([
    ["C:\\Program Files\\", ["Python311", "", "python.exe"], "C:\\Program Files\\Python311\\python.exe"],
    ["/home/u/.local/share", ["Programs", "Python"], "/home/u/.local/share/Programs/Python"],
    ["/home/u/.local/share/", ["Programs"], "/home/u/.local/share/Programs"],
    ["C:", ["Game_Data"], "C:\\Game_Data"],
    ["/", ["Game_Data"], "/Game_Data"],
  ])("joinPath(%s, %j)", (base, parts, joined) => {
    expect(joinPath(base, ...parts)).toBe(joined);
  });
});

describe("naturalCompare", () => {
  it.each([
    ["TouchDesigner.2023.9000", "TouchDesigner.2023.11290", -1],
    ["Python39", "Python311", -1],
    ["file10", "File9", 1],
    ["a007", "a7", 0],
    ["abc", "ABC", 0],
    ["a", "a1", -1],
    ["1", "a", -1], // "1" < "a" by character code
    ["x99999999999999999999", "x100000000000000000000", -1],
  ])("%s vs %s", (a, b, order) => {
    expect(Math.sign(naturalCompare(a, b))).toBe(order);
    expect(Math.sign(naturalCompare(b, a))).toBe(0 - order);
  });
});

describe("dropAnalysis", () => {
  it("reads Windows and Linux paths alike, with both separators", async () => {
    const fs = new FakeFs(["C:\\Show\\Kiosk.exe", "/srv/show/Kiosk.exe", "D:/Mixed\\Run.bat"]);
    const results = await dropAnalysis(["C:\\Show\\Kiosk.exe", "/srv/show/Kiosk.exe", "D:/Mixed\\Run.bat"], fs);
    expect(results.map((r) => (r as DropCard).entry)).toEqual([
      expect.objectContaining({ name: "kiosk", exe_path: "C:\\Show\\Kiosk.exe", file_path: "", cwd: "C:\\Show" }),
      expect.objectContaining({ name: "kiosk", exe_path: "/srv/show/Kiosk.exe", file_path: "", cwd: "/srv/show" }),
      expect.objectContaining({ name: "run", exe_path: "D:/Mixed\\Run.bat", cwd: "D:/Mixed" }),
    ]);
    expect(results.map((r) => r.kind)).toEqual(["executable", "executable", "script"]);
  });

  it("proposes the entry in the written key order, launch mode off", async () => {
    const result = (await one(new FakeFs(["C:\\Kiosk.exe"]), "C:\\Kiosk.exe")) as DropCard;
    expect(result).toEqual({
      kind: "executable",
      path: "C:\\Kiosk.exe",
      entry: {
        name: "kiosk",
        exe_path: "C:\\Kiosk.exe",
        file_path: "",
        cwd: "C:\\",
        priority: "Normal",
        visibility: "Normal",
        time_delay: "0",
        time_to_init: "10",
        relaunch_attempts: "5",
        launch_mode: "off",
        autolaunch: false,
        schedules: null,
      },
      needsInput: [],
      warnings: [],
    });
    expect(Object.keys(result.entry).slice(0, 4)).toEqual(["name", "exe_path", "file_path", "cwd"]);
  });

  it.each([
    ["an executable beside its _Data folder is a unity build", ["C:\\G\\Game.exe", "C:\\G\\Game_Data\\"], "C:\\G\\Game.exe", "unity"],
    ["without the folder it is an application", ["C:\\G\\Game.exe"], "C:\\G\\Game.exe", "executable"],
    ["a file named like the folder does not count", ["C:\\G\\Game.exe", "C:\\G\\Game_Data"], "C:\\G\\Game.exe", "executable"],
    ["on a bare drive", ["C:\\Game.exe", "C:\\Game_Data\\"], "C:\\Game.exe", "unity"],
  ])("%s", async (_, files, path, kind) => {
    const result = (await one(new FakeFs(files), path)) as DropCard;
    expect(result.kind).toBe(kind);
    expect(result.entry.name).toBe("game");
  });

  it.each([
    ["the first build in natural order", "D:\\Builds\\Show\\", "alpha", "D:\\Builds\\Show\\Alpha.exe"],
    ["the build named like the folder, in any case", "D:\\Builds\\BETA", "beta", "D:\\Builds\\BETA\\Beta.exe"],
  ])("a folder with two builds proposes %s", async (_, folder, name, exe) => {
    const fs = new FakeFs(
      ["Beta_Data\\", "Beta.exe", "Alpha_Data\\", "Alpha.exe", "readme.txt"].map((e) => joinPath(folder, e)),
    );
    const result = (await one(fs, folder)) as DropCard;
    expect(result).toMatchObject({
      kind: "unity",
      entry: { name, exe_path: exe, file_path: "", cwd: trimSeparators(folder) },
    });
  });

  it("finds a build on a Linux folder with its own separator", async () => {
    const fs = new FakeFs([
      "/srv/Show/Show_Data/",
      "/srv/Show/Show.exe",
      "/srv/Show/Other_data/",
      "/srv/Show/other.EXE",
      "/srv/Other/Other_Data",
      "/srv/Other/Other.exe",
    ]);
    expect(await findUnityBuild(fs, "/srv/Show/")).toEqual({ stem: "Show", exePath: "/srv/Show/Show.exe" });
    expect(await findUnityBuild(fs, "/srv/Other")).toBeNull();
  });

  it.each([
    ["a _Data folder without its executable", ["E:\\B\\Game_Data\\", "E:\\B\\Other.exe"]],
    ["an executable beside a file named _Data", ["E:\\B\\Game.exe", "E:\\B\\Game_Data"]],
    ["a folder named like an executable", ["E:\\B\\Game.exe\\", "E:\\B\\Game_Data\\"]],
    ["an empty stem", ["E:\\B\\_Data\\", "E:\\B\\.exe"]],
  ])("a folder holding %s is refused", async (_, files) => {
    expect(await one(new FakeFs(files), "E:\\B")).toEqual({ kind: "unsupported", path: "E:\\B", reason: UNITY_REFUSAL });
  });

  it("refuses folders with the platform's wording, and takes a macOS .app as a program", async () => {
    const fs = new FakeFs(["/Applications/Show.app/", "/srv/empty/"]);
    expect(await one(fs, "/srv/empty", { os: "linux" })).toMatchObject({
      reason: "quarvel does not know how to launch a folder",
    });
    expect(await one(fs, "/Applications/Show.app", { os: "macos" })).toMatchObject({
      kind: "executable",
      entry: { name: "show", exe_path: "/Applications/Show.app", cwd: "/Applications" },
    });
  });

  it.each([
    ["C:\\docs\\notes.txt", "quarvel does not know how to launch a .txt file"],
    ["C:\\docs\\Notes.TXT", "quarvel does not know how to launch a .txt file"],
    ["C:\\docs\\Makefile", "quarvel does not know how to launch a file with no extension"],
    ["C:\\docs\\.hidden", "quarvel does not know how to launch a file with no extension"],
  ])("refuses %s", async (path, reason) => {
    expect(await one(new FakeFs([path]), path)).toEqual({ kind: "unsupported", path, reason });
  });

  it("refuses a path that vanished and names a failure that reading met", async () => {
    const fs = new FakeFs(["C:\\Locked\\"]);
    fs.unreadable.add("C:/Locked");
    expect(await dropAnalysis(["C:\\Gone.exe", "C:\\Locked"], fs)).toEqual([
      { kind: "unsupported", path: "C:\\Gone.exe", reason: "this path no longer exists" },
      { kind: "unsupported", path: "C:\\Locked", reason: "could not read this path (C:\\Locked: permission denied)" },
    ]);
  });

  it("runs .toe projects with the newest TouchDesigner that is installed", async () => {
    const root = DEFAULT_DROP_OPTIONS.touchDesignerRoot;
    const project = "C:\\Shows\\Wall.toe";
    const fs = new FakeFs([
      project,
      `${root}\\TouchDesigner.2023.9000\\bin\\TouchDesigner.exe`,
      `${root}\\TouchDesigner.2023.11290\\bin\\TouchDesigner.exe`,
      `${root}\\TouchDesigner.2023.12000\\bin\\`,
    ]);
    expect(await one(fs, project)).toMatchObject({
      kind: "touchdesigner",
      entry: {
        name: "wall",
        exe_path: `${root}\\TouchDesigner.2023.11290\\bin\\TouchDesigner.exe`,
        file_path: project,
        cwd: "C:\\Shows",
      },
      needsInput: [],
    });
    fs.add(`${root}\\TouchDesigner.2023.12000\\bin\\TouchDesigner.exe`);
    expect(await one(fs, project)).toMatchObject({
      entry: { exe_path: `${root}\\TouchDesigner.2023.12000\\bin\\TouchDesigner.exe` },
    });
  });

  it.each([
    ["C:\\Shows\\Wall.toe", "touchdesigner"],
    ["C:\\tools\\sync.py", "script"],
    ["C:\\tools\\sync.ps1", "script"],
  ])("asks for the program of %s when none is installed", async (path, kind) => {
    expect(await one(new FakeFs([path]), path)).toMatchObject({
      kind,
      entry: { exe_path: "", file_path: path },
      needsInput: ["exe_path"],
    });
  });

  it("runs Python scripts with the first candidate, else the newest install", async () => {
    const fs = new FakeFs([
      "C:\\tools\\Sync.py",
      "C:\\Program Files\\Python39\\python.exe",
      "C:\\Program Files\\Python311\\python.exe",
      "C:\\Program Files\\PythonTools\\",
    ]);
    expect(await one(fs, "C:\\tools\\Sync.py")).toMatchObject({
      entry: { exe_path: "C:\\Program Files\\Python311\\python.exe" },
    });
    fs.add("C:\\Windows\\py.exe");
    expect(await one(fs, "C:\\tools\\Sync.py")).toMatchObject({ entry: { exe_path: "C:\\Windows\\py.exe" } });
  });

  it("warns of blanks in PowerShell script paths only", async () => {
    const ps = DEFAULT_DROP_OPTIONS.powershellCandidates[1];
    const fs = new FakeFs(["C:\\My Scripts\\a.ps1", "C:\\scripts\\a.ps1", "C:\\tab\there\\b.ps1", ps]);
    const [spaced, plain, tabbed] = await dropAnalysis(
      ["C:\\My Scripts\\a.ps1", "C:\\scripts\\a.ps1", "C:\\tab\there\\b.ps1"],
      fs,
    );
    expect(spaced).toMatchObject({ entry: { exe_path: ps }, warnings: [POWERSHELL_SPACE_WARNING] });
    expect(plain).toMatchObject({ entry: { exe_path: ps }, warnings: [] });
    expect(tabbed).toMatchObject({ warnings: [POWERSHELL_SPACE_WARNING] });
  });

  it("looks each program up once per drop, shared by its paths", async () => {
    const scripts = ["a.py", "b.py", "c.py", "d.toe", "e.toe", "f.ps1", "g.ps1"].map((n) => `C:\\w\\${n}`);
    const fs = new FakeFs(scripts);
    await dropAnalysis(scripts, fs);
    expect(fs.count("exists C:\\Windows\\py.exe")).toBe(1);
    expect(fs.count("isDir C:\\Program Files")).toBe(1);
    expect(fs.count(`isDir ${DEFAULT_DROP_OPTIONS.touchDesignerRoot}`)).toBe(1);
    expect(fs.count(`exists ${DEFAULT_DROP_OPTIONS.powershellCandidates[0]}`)).toBe(1);

    await dropAnalysis(scripts.slice(0, 1), fs);
    expect(fs.count("exists C:\\Windows\\py.exe")).toBe(2); // afresh for the next drop
  });

  it("fails every path that needs a lookup that failed, after asking once", async () => {
    const fs = new FakeFs(["C:\\w\\a.py", "C:\\w\\b.py", "C:\\w\\c.bat", "C:\\Program Files\\"]);
    fs.unreadable.add("C:/Program Files");
    const results = await dropAnalysis(["C:\\w\\a.py", "C:\\w\\b.py", "C:\\w\\c.bat"], fs);
    const reason = "could not read this path (C:\\Program Files: permission denied)";
    expect(results.map((r) => (r.kind === "unsupported" ? r.reason : r.kind))).toEqual([reason, reason, "script"]);
    expect(fs.count("listDir C:\\Program Files")).toBe(1);
  });

  it("splits cards from refusals, each in order, with only the card's own fields", async () => {
    const fs = new FakeFs(["C:\\a.exe", "C:\\b.txt", "C:\\c.bat"]);
    const results = await dropAnalysis(["C:\\a.exe", "C:\\b.txt", "C:\\gone.exe", "C:\\c.bat"], fs);
    (results[0] as DropCard & { extra?: number }).extra = 1;
    const { cards, rejections } = splitDropResults(results);
    expect(cards.map((c) => c.path)).toEqual(["C:\\a.exe", "C:\\c.bat"]);
    expect(Object.keys(cards[0])).toEqual(["kind", "path", "entry", "needsInput", "warnings"]);
    expect(rejections.map((r) => r.path)).toEqual(["C:\\b.txt", "C:\\gone.exe"]);
  });

  it("words each kind with its article", () => {
    expect(["touchdesigner", "unity", "executable", "script"].map((k) => kindPhrase(k as DropCard["kind"]))).toEqual([
      "a touchdesigner project",
      "a unity build",
      "an application",
      "a script",
    ]);
  });
});

describe("per-user Python installs", () => {
  it("lists the launcher, then python<digit> installs newest first, with the base's separator", async () => {
    const local = "/home/u/.local/share/";
    const fs = new FakeFs([
      "/home/u/.local/share/Programs/Python/Python39/",
      "/home/u/.local/share/Programs/Python/Python311/",
      "/home/u/.local/share/Programs/Python/PythonTools/",
      "/home/u/.local/share/Programs/Python/Launcher/",
    ]);
    expect(await localPythonCandidates(fs, async () => local)).toEqual([
      "C:\\Windows\\py.exe",
      "/home/u/.local/share/Programs/Python/Launcher/py.exe",
      "/home/u/.local/share/Programs/Python/Python311/python.exe",
      "/home/u/.local/share/Programs/Python/Python39/python.exe",
    ]);
    const windows = await localPythonCandidates(new FakeFs(), async () => "C:\\Users\\u\\AppData\\Local\\");
    expect(windows).toEqual(["C:\\Windows\\py.exe", "C:\\Users\\u\\AppData\\Local\\Programs\\Python\\Launcher\\py.exe"]);
  });

  it.each([
    ["the folder cannot be resolved", () => Promise.reject("unsupported directory 5"), []],
    ["the Python folder cannot be listed", async () => "C:\\L", ["C:/L/Programs/Python"]],
  ])("keeps the defaults when %s, and sets the platform", async (_, resolve, unreadable) => {
    const fs = new FakeFs(["C:\\L\\Programs\\Python\\"]);
    for (const path of unreadable) fs.unreadable.add(path);
    const options = await dropAnalysisOptions(fs, { resolveLocalData: resolve, platform: "linux" });
    expect(options).toEqual({ ...DEFAULT_DROP_OPTIONS, os: "linux" });
  });
});
