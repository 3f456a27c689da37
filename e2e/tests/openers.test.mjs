// Opening things outside the console: "config" and "logs" in the app menu open the agent's
// file and folder with the desktop's programs (a journalling stand-in named by QUARVEL_OPENER),
// a document nothing is associated with opens as text, web links go out trimmed with their
// case kept (also those the page follows or opens in a new window), and programs are never run. "kelpo" in the app menu and in the tray starts the
// viewer beside the program (a journalling stand-in) on the kelpo page with its standard
// streams on the null device, and its end is collected; without a viewer nothing starts.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { chmod, copyFile, mkdir, readdir, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { promisify } from "node:util";
import {
  desktopBin,
  exists,
  initAgentRoot,
  readText,
  startSession,
  waitFor,
  windowsOf,
} from "../harness/index.mjs";

const run = promisify(execFile);
const TEST_TIMEOUT = 180_000;
const KELPO_PAGE = "https://app.quarvel.example/kelpo";

/** The program copied into a folder of its own (so that what lies beside it is the test's). */
async function programIn(folder) {
  await mkdir(folder, { recursive: true });
  const program = join(folder, "quarvel-desktop");
  await copyFile(desktopBin, program);
  await chmod(program, 0o755);
  return program;
}

async function script(path, body) {
  await writeFile(path, `#!/bin/sh\n${body}`);
  await chmod(path, 0o755);
}

/** The opener stand-in's journal: [verb, target] per request. */
async function opened(path) {
  return (await readText(path))
    .split("\n")
    .filter(Boolean)
    .map((line) => line.split("\t"));
}

async function shownConsole(start, options) {
  const app = await start(options);
  await app.waitForMapped(true);
  await app.page.getByTestId("process-list").waitFor();
  return app;
}

/** Opens the app menu and picks an item; resolves once the menu has closed again. */
async function pickFromAppMenu(app, testId) {
  await app.page.getByTestId("app-menu-trigger").click();
  await app.page.getByTestId(testId).click();
  await waitFor(async () => (await app.page.getByRole("menu").count()) === 0, { what: "the app menu to close" });
}

test("the app menu opens the agent's files and the docs; programs are refused; no viewer, no kelpo", { timeout: TEST_TIMEOUT }, async (t) => {
  const { folders, start } = await startSession(t, (f) => initAgentRoot(f.root));
  const journal = join(folders.base, "opened.tsv");
  const opener = join(folders.base, "opener");
  // Nothing is associated with ".nodoc": the desktop's launcher answers 3.
  await script(
    opener,
    `printf '%s\\t%s\\n' "$1" "$2" >> '${journal}'\ncase "$1 $2" in "open "*.nodoc) exit 3 ;; esac\nexit 0\n`,
  );
  const program = await programIn(join(folders.base, "bin"));
  const app = await shownConsole(start, { program, env: { QUARVEL_OPENER: opener } });
  const root = folders.root;

  await t.test("config and logs open the agent's file and folder", async () => {
    await pickFromAppMenu(app, "menu-config");
    await waitFor(async () => (await opened(journal)).length === 1, { what: "config to be opened" });
    await pickFromAppMenu(app, "menu-logs");
    await waitFor(async () => (await opened(journal)).length === 2, { what: "logs to be opened" });
    assert.deepEqual(await opened(journal), [
      ["open", `${root}/config/config.json`],
      ["open", `${root}/logs`],
    ]);
  });

  await t.test("a document nothing is associated with opens as text", async () => {
    await writeFile(join(root, "logs", "sync report.nodoc"), "report");
    assert.equal(await app.invoke("open_quarvel_path", { path: "logs/sync report.nodoc" }), null);
    assert.deepEqual((await opened(journal)).slice(2), [
      ["open", `${root}/logs/sync report.nodoc`],
      ["text", `${root}/logs/sync report.nodoc`],
    ]);
  });

  await t.test("web links go out trimmed with their case kept; docs opens the service's docs", async () => {
    assert.equal(await app.invoke("open_external_url", { url: "  HTTPS://Docs.Example/a  " }), null);
    await pickFromAppMenu(app, "menu-docs");
    await waitFor(async () => (await opened(journal)).length === 6, { what: "the docs to be opened" });
    assert.deepEqual((await opened(journal)).slice(4), [
      ["open", "HTTPS://Docs.Example/a"],
      ["open", "https://app.quarvel.example/docs"],
    ]);
  });

  await t.test("programs, non-web links and paths outside the root are refused before the opener", async () => {
    const refusals = [
      ["open_quarvel_path", { path: "python/python.exe" }, `refusing to open a program: ${root}/python/python.exe`],
      ["open_quarvel_path", { path: "../root/config/config.json" }, "path must not contain '..': ../root/config/config.json"],
      ["open_quarvel_path", { path: "config/none.json" }, `${root}/config/none.json does not exist`],
      ["open_external_url", { url: "mailto:help@quarvel.example" }, "refusing to open a non-web link: mailto:help@quarvel.example"],
      ["open_external_url", { url: "https://a.example/\tb" }, "refusing to open a link containing control characters"],
    ];
    for (const [cmd, args, text] of refusals) {
      assert.deepEqual(await app.invokeResult(cmd, args), { ok: false, error: text });
    }
    assert.equal((await opened(journal)).length, 6);
  });

  await t.test("without a viewer beside the program there is no kelpo", async () => {
    assert.equal(await app.invoke("kelpo_viewer_installed"), false);
    assert.deepEqual(await app.invokeResult("open_kelpo_viewer"), { ok: false, error: "quarvel kelpo is not installed" });
    await app.page.getByTestId("app-menu-trigger").click();
    await app.page.getByTestId("menu-docs").waitFor();
    assert.equal(await app.page.getByTestId("menu-kelpo").count(), 0);
    await app.page.keyboard.press("Escape");
    await waitFor(async () => (await app.page.getByRole("menu").count()) === 0, { what: "the app menu to close" });
  });

  // Last: the engine counts a refused navigation as one still under way.
  await t.test("links the page follows or opens in a new window go to the browser; mailto: goes nowhere", async () => {
    await app.page.evaluate(() => {
      for (const href of ["mailto:help@quarvel.example", "HTTPS://Docs.Example/clicked?a=1&b=2"]) {
        const a = document.createElement("a");
        a.href = href;
        document.body.append(a);
        a.click();
        a.remove();
      }
      window.open("https://docs.example/new-window", "_blank");
    });
    await waitFor(async () => (await opened(journal)).length >= 8, { what: "both links to reach the browser" });
    assert.deepEqual((await opened(journal)).slice(6).sort(), [
      ["open", "https://docs.example/clicked?a=1&b=2"],
      ["open", "https://docs.example/new-window"],
    ]);
  });
});

// ---------------------------------------------------------------- the viewer

/** The tray journal's lines, parsed. */
async function trayJournal(path) {
  return (await readText(path))
    .split("\n")
    .filter(Boolean)
    .map((line) => JSON.parse(line));
}

const xdotool = (display, args) => run("xdotool", args, { env: { ...process.env, DISPLAY: display } });

/** Right-clicks the tray icon; the menu's items as the journal places them on screen. */
async function openTrayMenu(app, journalPath) {
  const before = (await trayJournal(journalPath)).filter((l) => l.change === "menu_open").length;
  const icon = await waitFor(
    async () =>
      (await windowsOf(app.display, app.pid)).find((w) => w.mapped && w.width > 0 && w.width <= 64 && w.height <= 64),
    { what: "the tray icon in the tray host" },
  );
  await xdotool(app.display, ["mousemove", "--window", String(icon.id), "4", "4", "click", "3"]);
  return waitFor(
    async () => {
      const opens = (await trayJournal(journalPath)).filter((l) => l.change === "menu_open");
      return opens.length > before ? opens.at(-1).items : null;
    },
    { what: "the tray menu to open" },
  );
}

/** The viewer stand-in's reports, one file per start: { pid, args, streams }. */
async function viewerStarts(folder) {
  const names = (await readdir(folder)).filter((n) => n.endsWith(".start")).sort();
  return Promise.all(
    names.map(async (name) => {
      const [pid, streams, ...args] = (await readText(join(folder, name))).split("\n").slice(0, -1);
      return { pid, streams, args };
    }),
  );
}

/** Whether the process is gone for good (a zombie still has its /proc entry). */
const collected = (pid) => exists(`/proc/${pid}`).then((there) => !there);

test("kelpo in the app menu and in the tray starts the viewer on the kelpo page, reaped when it ends", { timeout: TEST_TIMEOUT }, async (t) => {
  const { folders, start } = await startSession(t, (f) => initAgentRoot(f.root));
  const bin = join(folders.base, "bin");
  const program = await programIn(bin);
  const reports = join(folders.base, "viewer");
  await mkdir(reports);
  // Reports its arguments and standard streams, then stays until released, as a window would.
  await script(
    join(bin, "quarvel-kelpo-viewer"),
    `streams="$(readlink /proc/$$/fd/0) $(readlink /proc/$$/fd/1) $(readlink /proc/$$/fd/2)"
report='${reports}'/$(date +%s%N)-$$
printf '%s\\n' "$$" "$streams" "$@" > "$report.tmp" && mv "$report.tmp" "$report.start"
while [ ! -e "$report.start.release" ]; do sleep 0.05; done
`,
  );
  const journalPath = join(folders.base, "tray-journal.jsonl");
  const app = await shownConsole(start, { program, env: { QUARVEL_TRAY_JOURNAL: journalPath } });

  /** Waits for start number n, checks it, lets it end and waits until it has been collected. */
  async function checkStart(n) {
    const starts = await waitFor(async () => ((await viewerStarts(reports)).length === n ? viewerStarts(reports) : null), {
      what: `viewer start ${n}`,
    });
    const viewer = starts.at(-1);
    assert.deepEqual(viewer.args, [KELPO_PAGE]);
    assert.equal(viewer.streams, "/dev/null /dev/null /dev/null");
    assert.equal(await collected(viewer.pid), false, "the viewer runs");
    const [report] = (await readdir(reports)).filter((name) => name.endsWith(".start")).sort().slice(n - 1, n);
    await writeFile(join(reports, `${report}.release`), "");
    await waitFor(() => collected(viewer.pid), { what: `viewer ${viewer.pid} to end and be collected` });
  }

  await t.test("from the app menu", async () => {
    assert.equal(await app.invoke("kelpo_viewer_installed"), true);
    await pickFromAppMenu(app, "menu-kelpo");
    await checkStart(1);
  });

  await t.test("from the tray", async () => {
    const items = await openTrayMenu(app, journalPath);
    const item = items.find((i) => i.text === "kelpo");
    assert.equal(item?.enabled, true);
    await xdotool(app.display, [
      "mousemove",
      String(item.x + Math.floor(item.width / 2)),
      String(item.y + Math.floor(item.height / 2)),
      "click",
      "1",
    ]);
    await checkStart(2);
  });

  await t.test("the command starts it as well, and nothing was logged as failing", async () => {
    assert.equal(await app.invoke("open_kelpo_viewer"), null);
    await checkStart(3);
    assert.doesNotMatch(await app.logText(), /could not open quarvel kelpo|unhandled tray menu id/);
  });
});
