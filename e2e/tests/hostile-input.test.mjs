// Paths and texts the page may send to hurt the host: a NUL that would cut a path short, a
// lone surrogate no UTF-8 text can carry, and a huge argument that must not come back whole.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readdir, writeFile, mkdir } from "node:fs/promises";
import { join } from "node:path";
import { startForTest, exists } from "../harness/index.mjs";

const TEST_TIMEOUT = 180_000;

/** Calls `cmd` with `argsText` as the argument object's JSON text, unchanged by JSON.stringify. */
const invokeRaw = (app, cmd, argsText) =>
  app.page.evaluate(
    async ({ cmd, argsText }) => {
      try {
        return { ok: true, value: await window.__QUARVEL_IPC__.invoke(cmd, argsText, { rawArgs: true }) };
      } catch (error) {
        return { ok: false, error: String(error) };
      }
    },
    { cmd, argsText },
  );

// Every command that takes a path from the page, with the argument object around `path`.
const PATH_COMMANDS = [
  ["read_quarvel_json", (path) => ({ path })],
  ["write_quarvel_json", (path) => ({ path, json: { evil: true } })],
  ["open_quarvel_path", (path) => ({ path })],
  ["stage_issue_screenshot", (path) => ({ path })],
  ["stage_issue_video", (path) => ({ path, room: 1000 })],
  ["discard_issue_screenshots", (path) => ({ ids: [path] })],
  ["terminate_pid", (path) => ({ pid: 1, expectedExe: path })],
  ["plugin:fs|exists", (path) => ({ path })],
  ["plugin:fs|read_dir", (path) => ({ path })],
  ["plugin:fs|stat", (path) => ({ path })],
];

test("a NUL or a lone surrogate in a path is refused before anything is touched", { timeout: TEST_TIMEOUT }, async (t) => {
  const app = await startForTest(t, { args: ["--tray"] });
  const root = app.folders.root;
  await mkdir(join(root, "tmp"), { recursive: true });
  await writeFile(join(root, "tmp", "new.json"), "{}");
  const before = await readdir(join(root, "tmp"));

  const variants = [
    // [what, path, how it is sent, the refusal names]
    ["a NUL", "tmp/new.json\u0000.evil", "object", "NUL"],
    ["a NUL", "config/config.json\u0000.txt", "object", "NUL"],
    ["a NUL", "/etc/shadow\u0000zzz", "object", "NUL"],
    ["a lone high surrogate", "tmp/new\uD800.json", "object", "lone surrogate"],
    ["a lone low surrogate", "tmp/new\uDC00.json", "object", "lone surrogate"],
    ["a lone high surrogate", "tmp/new\uD800.json", "raw", "lone surrogate"],
    ["a lone low surrogate at the end", "tmp/new.json\uDC00", "raw", "lone surrogate"],
  ];
  for (const [cmd, argsOf] of PATH_COMMANDS) {
    for (const [what, path, how, names] of variants) {
      const args = argsOf(path);
      // "raw" sends the characters themselves; "object" sends them as JSON escapes.
      const result =
        how === "raw"
          ? await invokeRaw(app, cmd, JSON.stringify(args).replace(/\\ud[89abcdef][0-9a-f]{2}/gi, (m) => String.fromCharCode(parseInt(m.slice(2), 16))))
          : await app.invokeResult(cmd, args);
      assert.equal(result.ok, false, `${cmd} with ${what} (${how}) must be refused: ${JSON.stringify(result)}`);
      assert.ok(result.error.includes(names), `${cmd} with ${what} (${how}): ${result.error}`);
    }
  }

  await t.test("nothing was written, and the plain path still works", async () => {
    assert.deepEqual((await readdir(join(root, "tmp"))).sort(), before.sort());
    assert.equal(await exists(join(root, "tmp", "new.json.evil")), false);
    assert.deepEqual(await app.invoke("read_quarvel_json", { path: "tmp/new.json" }), {});
    assert.equal(await app.invoke("plugin:fs|exists", { path: join(root, "tmp", "new.json") }), true);
    assert.equal(await app.invoke("hostname").then((h) => typeof h), "string");
  });
});

test("an error text quotes a huge argument only cut short", { timeout: TEST_TIMEOUT }, async (t) => {
  const app = await startForTest(t, { args: ["--tray"] });
  const huge = "../" + "x".repeat(10 * 1024 * 1024);
  const cases = [
    ["read_quarvel_json", { path: huge }],
    ["open_quarvel_path", { path: "/" + "y".repeat(10 * 1024 * 1024) }],
    ["open_external_url", { url: "ftp://" + "z".repeat(10 * 1024 * 1024) }],
    ["terminate_pid", { pid: process.pid, expectedExe: "w".repeat(10 * 1024 * 1024) }],
    ["c".repeat(10 * 1024 * 1024), {}],
  ];
  for (const [cmd, args] of cases) {
    const result = await app.invokeResult(cmd, args);
    assert.equal(result.ok, false, cmd.slice(0, 40));
    assert.ok(result.error.length <= 1100, `${cmd.slice(0, 40)}: an error of ${result.error.length} characters`);
    assert.ok(result.error.length > 10, result.error);
  }
  assert.equal(typeof (await app.invoke("hostname")), "string");
});
