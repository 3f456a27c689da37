// The program's command surface through the page's real bridge: argument decoding and its
// refusals, the host-name reader, failure texts reaching the page unchanged, the guarded
// JSON round trip with its exact file bytes, and the bridge's raw answers.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdir, readFile, writeFile } from "node:fs/promises";
import { hostname as systemHostName } from "node:os";
import { join } from "node:path";
import { startForTest,
} from "../harness/index.mjs";

const TEST_TIMEOUT = 180_000;

const start = startForTest;

/** Calls `cmd` with the argument object given as JSON text, so that its numbers reach the host as written. */
const invokeRawArgs = (app, cmd, argsText, options = {}) =>
  app.page.evaluate(
    async ({ cmd, argsText, options }) => {
      try {
        return { ok: true, value: await window.__QUARVEL_IPC__.invoke(cmd, argsText, { ...options, rawArgs: true }) };
      } catch (error) {
        return { ok: false, error };
      }
    },
    { cmd, argsText, options },
  );

/** Asserts that the call is refused by the decoding: a text naming the key and the command. */
async function assertRefused(app, cmd, args, key) {
  const result = await app.invokeResult(cmd, args);
  assert.equal(result.ok, false, `${cmd} ${JSON.stringify(args)} must be refused`);
  assert.equal(typeof result.error, "string");
  assert.ok(result.error.includes(key), `the refusal names the key ${key}: ${result.error}`);
  assert.ok(result.error.includes(cmd), `the refusal names the command ${cmd}: ${result.error}`);
  return result.error;
}

test("arguments of the wrong kind are refused before any body runs", { timeout: TEST_TIMEOUT }, async (t) => {
  const app = await start(t, { args: ["--tray"] });
  const layoutFile = join(app.folders.config, "app.quarvel.desktop", "layout.json");

  await t.test("each argument kind refuses other JSON kinds", async () => {
    const cases = [
      // [command, arguments, the key that fails]
      ["read_quarvel_json", { path: 5 }, "path"],
      ["read_quarvel_json", { path: ["config/config.json"] }, "path"],
      ["set_sidebar_collapsed", { collapsed: "yes" }, "collapsed"],
      ["set_sidebar_collapsed", { collapsed: 1 }, "collapsed"],
      ["set_sidebar_width", { width: "wide" }, "width"],
      ["set_sidebar_width", { width: true }, "width"],
      ["set_sidebar_width", { width: null }, "width"],
      ["set_appearance_theme", { theme: "Dark" }, "theme"],
      ["set_appearance_theme", { theme: "" }, "theme"],
      ["set_appearance_theme", { theme: 1 }, "theme"],
      ["set_detail_section", { section: "whatToRun", open: "true" }, "open"],
      ["log_event", { level: "info", message: { text: "x" } }, "message"],
    ];
    for (const [cmd, args, key] of cases) await assertRefused(app, cmd, args, key);
  });

  await t.test("a missing key is refused, and the first failing key decides", async () => {
    await assertRefused(app, "set_sidebar_width", {}, "width");
    await assertRefused(app, "read_quarvel_json", { other: "config/config.json" }, "path");
    // write_quarvel_json takes its json as any JSON value, but the key must be there.
    await assertRefused(app, "write_quarvel_json", { path: "config/x.json" }, "json");
    // section is taken before open.
    const error = await assertRefused(app, "set_detail_section", { section: 7, open: "no" }, "section");
    assert.ok(!error.includes("`open`"), error);
  });

  await t.test("refused setters wrote nothing", async () => {
    await assert.rejects(readFile(layoutFile), { code: "ENOENT" });
    assert.equal(await app.invoke("sidebar_width"), 288);
    assert.equal(await app.invoke("sidebar_collapsed"), false);
    assert.equal(await app.invoke("appearance_theme"), "system");
  });

  await t.test("the accepted forms work", async () => {
    assert.equal(await app.invoke("set_appearance_theme", { theme: "dark" }), "dark");
    assert.equal(await app.invoke("appearance_theme"), "dark");
    assert.equal(await app.invoke("set_sidebar_collapsed", { collapsed: true }), true);
    assert.equal(await app.invoke("set_sidebar_width", { width: 250.5 }), 251);
    // Any JSON value is taken as it is: a list, a bare number, a text.
    for (const json of [[1, "two", { three: 3 }], 42, "text", true]) {
      await app.invoke("write_quarvel_json", { path: "config/kinds.json", json });
      assert.deepEqual(await app.invoke("read_quarvel_json", { path: "config/kinds.json" }), json);
    }
  });

  await t.test("the macOS-only commands answer with their fixed texts", async () => {
    for (const cmd of ["accessibility_granted", "screen_recording_granted", "clipboard_sharing"])
      assert.equal(await app.invoke(cmd), null, cmd);
    const refusals = [
      ["request_accessibility", "accessibility is a macos setting"],
      ["open_screen_recording_settings", "screen recording is a macos setting"],
      ["request_clipboard_sharing", "clipboard sharing is a macos setting"],
    ];
    for (const [cmd, text] of refusals) assert.deepEqual(await app.invokeResult(cmd), { ok: false, error: text });
  });

  await t.test("unknown names are refused with a text naming them", async () => {
    for (const cmd of ["service_restart", "hostnam", "Hostname", "hostname ", "x".repeat(31)]) {
      const result = await app.invokeResult(cmd, {});
      assert.equal(result.ok, false, JSON.stringify(cmd));
      assert.match(result.error, /not found/);
      assert.ok(result.error.includes(cmd), result.error);
    }
    assert.equal(app.isRunning(), true);
  });
});

test("hostname reads COMPUTERNAME trimmed, else the system's host name", { timeout: TEST_TIMEOUT }, async (t) => {
  const own = systemHostName().trim() || "unknown";
  const cases = [
    ["unset", undefined, own],
    ["two blanks", "  ", own],
    ["a name between blanks", "  desk-7 ", "desk-7"],
    ["Unicode white space around a name", "\u00a0\tdesk-8\u3000", "desk-8"],
  ];
  for (const [name, value, expected] of cases) {
    await t.test(name, async (t) => {
      const app = await start(t, { args: ["--tray"], env: { COMPUTERNAME: value } });
      assert.equal(await app.invoke("hostname"), expected);
    });
  }
});

test("a body's failure text reaches the page unchanged", { timeout: TEST_TIMEOUT }, async (t) => {
  const app = await start(t, { args: ["--tray"] });
  const cases = [
    ["read_quarvel_json", { path: "../etc/passwd" }, "path must not contain '..': ../etc/passwd"],
    ["read_quarvel_json", { path: "/etc/passwd" }, "path escapes the quarvel data directory: /etc/passwd"],
    ["write_quarvel_json", { path: "../x.json", json: {} }, "path must not contain '..': ../x.json"],
    ["set_detail_section", { section: "WhatToRun", open: true }, "unknown detail section: WhatToRun"],
  ];
  for (const [cmd, args, text] of cases) {
    assert.deepEqual(await app.invokeResult(cmd, args), { ok: false, error: text }, `${cmd} ${JSON.stringify(args)}`);
  }

  // The JSON reader's failure names the file below the data root.
  await writeFile(join(app.folders.root, "config", "broken.json"), "{ not json");
  const broken = await app.invokeResult("read_quarvel_json", { path: "config/broken.json" });
  assert.equal(broken.ok, false);
  assert.ok(
    broken.error.startsWith(`${join(app.folders.root, "config", "broken.json")} contains invalid JSON: `),
    broken.error,
  );
  assert.equal(app.isRunning(), true);
});

test("write_quarvel_json and read_quarvel_json round trip with the file's exact bytes", { timeout: TEST_TIMEOUT }, async (t) => {
  const app = await start(t, { args: ["--tray"] });
  const { root } = app.folders;
  await mkdir(join(root, "config"), { recursive: true });

  const json = {
    zeta: 1,
    alpha: [1.5, "two\nlines", true, null],
    nested: { empty: {}, none: [], "ünï": "quote \" and \\ backslash" },
  };
  const report = await app.invoke("write_quarvel_json", { path: "config/round.json", json });
  assert.deepEqual(Object.keys(report), ["lock", "waitedMs", "attempts", "bytes"]);
  assert.equal(typeof report.lock, "string");
  assert.ok(["acquired", "abandoned", "timeout", "unavailable"].includes(report.lock), report.lock);
  assert.equal(Number.isInteger(report.waitedMs) && report.waitedMs >= 0, true);
  assert.equal(report.attempts, 1);

  const expected = [
    "{",
    '    "zeta": 1,',
    '    "alpha": [',
    "        1.5,",
    '        "two\\nlines",',
    "        true,",
    "        null",
    "    ],",
    '    "nested": {',
    '        "empty": {},',
    '        "none": [],',
    '        "ünï": "quote \\" and \\\\ backslash"',
    "    }",
    "}",
  ].join("\r\n");
  const bytes = await readFile(join(root, "config", "round.json"));
  assert.equal(bytes.toString("utf8"), expected);
  assert.equal(report.bytes, bytes.length);
  assert.equal(report.bytes, Buffer.byteLength(expected));

  const back = await app.invoke("read_quarvel_json", { path: "config/round.json" });
  assert.deepEqual(back, json);
  assert.deepEqual(Object.keys(back), ["zeta", "alpha", "nested"], "keys in file order");

  await t.test("a missing or blank file reads as an empty object", async () => {
    assert.deepEqual(await app.invoke("read_quarvel_json", { path: "config/absent.json" }), {});
    await writeFile(join(root, "config", "blank.json"), " \r\n\t");
    assert.deepEqual(await app.invoke("read_quarvel_json", { path: "config/blank.json" }), {});
  });

  await t.test("a write into a folder that does not exist fails and creates nothing", async () => {
    const result = await app.invokeResult("write_quarvel_json", { path: "nowhere/x.json", json: {} });
    assert.deepEqual(result, { ok: false, error: `${join(root, "nowhere")}: directory does not exist` });
  });
});

test("the raw option returns the host's JSON text unparsed", { timeout: TEST_TIMEOUT }, async (t) => {
  const app = await start(t, { args: ["--tray"] });
  const { root } = app.folders;
  await mkdir(join(root, "config"), { recursive: true });

  await t.test("a file written outside the program", async () => {
    await writeFile(join(root, "config", "big.json"), '{\r\n    "id": 9007199254740993,\r\n    "ratio": 10.0\r\n}');
    const text = await app.page.evaluate(() =>
      window.__QUARVEL_IPC__.invoke("read_quarvel_json", { path: "config/big.json" }, { raw: true }),
    );
    assert.equal(typeof text, "string");
    assert.equal(text, '{"id":9007199254740993,"ratio":10.0}');
    // Without raw the page's JSON.parse loses the integer's last digit.
    const parsed = await app.invoke("read_quarvel_json", { path: "config/big.json" });
    assert.notEqual(String(parsed.id), "9007199254740993");
  });

  await t.test("a write with the argument text keeps the numbers as written", async () => {
    const write = await invokeRawArgs(app, "write_quarvel_json", '{"path":"config/big2.json","json":{"id":9007199254740993,"ratio":10.0}}');
    assert.equal(write.ok, true, write.error);
    assert.equal(
      await readFile(join(root, "config", "big2.json"), "utf8"),
      '{\r\n    "id": 9007199254740993,\r\n    "ratio": 10.0\r\n}',
    );
    const read = await invokeRawArgs(app, "read_quarvel_json", '{"path":"config/big2.json"}', { raw: true });
    assert.deepEqual(read, { ok: true, value: '{"id":9007199254740993,"ratio":10.0}' });
  });

  await t.test("a failure stays a plain text with raw", async () => {
    const read = await invokeRawArgs(app, "read_quarvel_json", '{"path":"../x"}', { raw: true });
    assert.deepEqual(read, { ok: false, error: "path must not contain '..': ../x" });
  });
});
