// Opening things outside the console: "config" and "logs" in the app menu open the agent's
// file and folder with the desktop's programs (a journalling stand-in named by QUARVEL_OPENER),
// a document nothing is associated with opens as text, web links go out trimmed with their
// case kept (also those the page follows or opens in a new window, which leaves the page connected
// to the host), and programs are never run.
// Without a viewer beside the program there is no "kelpo" (the real viewer started from the
// desktop: viewer-from-desktop.test.mjs).
import { test } from "node:test";
import assert from "node:assert/strict";
import { chmod, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { initAgentRoot, programIn, readText, sleep, startSession, waitFor } from "../harness/index.mjs";

const TEST_TIMEOUT = 180_000;
const FILE_CHANGED = "quarvel://file-changed";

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
  await t.test("links the page follows or opens in a new window go to the browser; mailto: goes nowhere; the page stays connected", async () => {
    await app.listen(FILE_CHANGED);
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
    // The page that refused to leave is still the one the host speaks with: its calls are
    // answered and its events still come.
    const answer = await Promise.race([app.invoke("sidebar_width"), sleep(10_000).then(() => "no answer in 10 s")]);
    assert.equal(answer, 288);
    await writeFile(join(root, "config", "config.json"), '{"machine": "after the links"}');
    await app.waitForEvent(FILE_CHANGED, (m) => m.payload.file === "config", { timeout: 10_000 });
  });
});
