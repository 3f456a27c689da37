// The desktop program's foundation, end to end: start-up with and without --tray, the
// single instance hand-over, closing and ending, the page's grant and the embedded files,
// and the page's log lines. Every test gets its own data root and per-user folders.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdir, readFile, readdir, realpath } from "node:fs/promises";
import { join } from "node:path";
import {
  PAGE_URL,
  desktopBin,
  exists,
  waitFor,
  waitForFile,
  waitForNoFile,
  startForTest,
} from "../harness/index.mjs";

const TEST_TIMEOUT = 180_000;
const SECOND_INSTANCE = "quarvel://second-instance";

const start = startForTest;

const readPid = async (path) => (await readFile(path, "utf8")).trim();

/** Processes other than zombies that are still in the process group `pgid`. */
async function groupMembers(pgid) {
  const members = [];
  for (const entry of await readdir("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = await readFile(`/proc/${entry}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      if (fields[0] !== "Z" && Number(fields[2]) === pgid) members.push(Number(entry));
    } catch {
      // ended meanwhile
    }
  }
  return members;
}

test("a plain start shows the console window with the page from the app scheme", { timeout: TEST_TIMEOUT }, async (t) => {
  const app = await start(t);
  const { root } = app.folders;

  await app.waitForMapped(true);
  assert.equal(app.page.url(), PAGE_URL);
  assert.equal(await app.invoke("quarvel_data_root"), root);
  await app.page.getByTestId("app-menu-trigger").waitFor();
  assert.equal(await app.page.title(), "quarvel");
  assert.deepEqual(await app.page.evaluate(() => [innerWidth, innerHeight]), [1060, 640], "inner size of the window");
  assert.equal(await app.invoke("plugin:window|is_visible"), true);
  assert.deepEqual(await app.invoke("launch_args"), [desktopBin]);

  assert.equal(await readPid(app.folders.pid("tray.pid")), String(app.pid));
  assert.equal(await readPid(app.folders.pid("gui.pid")), String(app.pid));

  await app.screenshot("foundation-shown.png");
  await app.screenCapture("foundation-shown-screen.png");
});


test("--tray keeps the console window hidden while its page loads all the same", { timeout: TEST_TIMEOUT }, async (t) => {
  const app = await start(t, { args: ["--tray"] });

  // The page answers only after start-up has decided about the window.
  assert.equal(app.page.url(), PAGE_URL);
  assert.deepEqual(await app.invoke("launch_args"), [desktopBin, "--tray"]);
  assert.equal(await app.invoke("plugin:window|is_visible"), false);
  assert.equal(await app.isMapped(), false);
  assert.equal(await exists(app.folders.pid("gui.pid")), false);
  assert.equal(await readPid(app.folders.pid("tray.pid")), String(app.pid));

  // The log is written out at the latest when the program ends.
  app.signal("SIGTERM");
  assert.deepEqual(await app.waitForExit(30_000), { code: 0, signal: null });
  assert.match(
    await app.logText(),
    /^\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[INFO\]\[quarvel_desktop_lib\] started with --tray — staying in the notification area$/m,
  );
});

test("an argument that only resembles --tray shows the window", { timeout: TEST_TIMEOUT }, async (t) => {
  for (const argument of ["--Tray", "--trays", "-tray", " --tray"]) {
    await t.test(JSON.stringify(argument), async (t) => {
      const app = await start(t, { args: [argument] });
      await app.waitForMapped(true);
      await waitForFile(app.folders.pid("gui.pid"));
    });
  }
});

test("a second start hands its arguments and folder over and ends", { timeout: TEST_TIMEOUT }, async (t) => {
  const app = await start(t, { args: ["--tray"] });
  await app.listen(SECOND_INSTANCE);
  const elsewhere = join(app.folders.base, "second start folder");
  await mkdir(elsewhere);
  const cwd = await realpath(elsewhere);

  await t.test("without arguments it shows the hidden window", async (t) => {
    const second = await app.secondStart({ cwd });
    t.diagnostic(`the second start ended after ${second.elapsedMs} ms`);
    assert.equal(second.code, 0, second.output);
    assert.equal(second.signal, null);

    const message = await app.waitForEvent(SECOND_INSTANCE);
    assert.deepEqual(Object.keys(message.payload), ["argv", "cwd"]);
    assert.deepEqual(message.payload, { argv: [desktopBin], cwd });
    await app.waitForMapped(true);
    await waitForFile(app.folders.pid("gui.pid"));
  });

  await t.test("with --tray a shown window stays shown and the whole argv arrives", async () => {
    const argv = ["--tray", "two words", "ünïcode"];
    const second = await app.secondStart({ args: argv, cwd });
    assert.equal(second.code, 0, second.output);
    const message = await app.waitForEvent(SECOND_INSTANCE, (m) => m.payload.argv.length > 1);
    assert.deepEqual(message.payload, { argv: [desktopBin, ...argv], cwd });
    assert.equal(await app.invoke("plugin:window|is_visible"), true);
    assert.equal(await app.isMapped(), true);
    assert.equal(await exists(app.folders.pid("gui.pid")), true);
  });

  await t.test("with --tray a hidden window stays hidden", async () => {
    await app.invoke("plugin:window|close");
    await app.waitForMapped(false);
    await waitForNoFile(app.folders.pid("gui.pid"));

    const before = (await app.events(SECOND_INSTANCE)).length;
    const second = await app.secondStart({ args: ["--tray"], cwd });
    assert.equal(second.code, 0, second.output);
    await waitFor(async () => (await app.events(SECOND_INSTANCE)).length > before, { what: "the third hand-over" });
    assert.equal(await app.invoke("plugin:window|is_visible"), false);
    assert.equal(await app.isMapped(), false);
    assert.equal(await exists(app.folders.pid("gui.pid")), false);
  });

  assert.equal(app.isRunning(), true, "the first instance runs on");
  assert.equal(await readPid(app.folders.pid("tray.pid")), String(app.pid));
});

test("closing the console window hides it and the program keeps running", { timeout: TEST_TIMEOUT }, async (t) => {
  const app = await start(t);
  await app.waitForMapped(true);
  await waitForFile(app.folders.pid("gui.pid"));

  const closes = [
    ["the page's close command", () => app.invoke("plugin:window|close")],
    ["the window manager's close (WM_DELETE_WINDOW)", () => app.wmClose()],
  ];
  for (const [how, close] of closes) {
    await t.test(how, async () => {
      if (!(await app.isMapped())) {
        assert.equal((await app.secondStart()).code, 0);
        await app.waitForMapped(true);
        await waitForFile(app.folders.pid("gui.pid"));
      }
      await close();
      await app.waitForMapped(false);
      await waitForNoFile(app.folders.pid("gui.pid"));
      assert.equal(app.isRunning(), true);
      assert.equal(await app.invoke("plugin:window|is_visible"), false, "the page still answers");
      assert.equal(await readPid(app.folders.pid("tray.pid")), String(app.pid));
    });
  }
});

test("SIGTERM runs the exit steps: both pid files go and the program ends", { timeout: TEST_TIMEOUT }, async (t) => {
  const app = await start(t);
  const { root } = app.folders;
  await app.waitForMapped(true);
  await waitForFile(app.folders.pid("gui.pid"));

  app.signal("SIGTERM");
  assert.deepEqual(await app.waitForExit(30_000), { code: 0, signal: null });
  assert.equal(await exists(app.folders.pid("tray.pid")), false);
  assert.equal(await exists(app.folders.pid("gui.pid")), false);

  const log = await app.logText();
  assert.match(log, new RegExp(`\\[INFO\\]\\[quarvel_desktop_lib\\] wrote ${root}/tmp/tray\\.pid$`, "m"));
  assert.match(log, new RegExp(`\\[INFO\\]\\[quarvel_desktop_lib::tray\\] wrote ${root}/tmp/gui\\.pid$`, "m"));

  // The web engine's helper processes end with the program.
  await waitFor(async () => (await groupMembers(app.pid)).length === 0, {
    timeout: 30_000,
    what: "the program's helper processes to end",
  });
});

test("the page may call only what its grant allows", { timeout: TEST_TIMEOUT }, async (t) => {
  const app = await start(t);

  await t.test("shell commands outside the grant are refused", async () => {
    const refused = [
      "plugin:window|set_size",
      "plugin:window|set_title",
      "plugin:window|show",
      "plugin:dialog|save",
      "plugin:dialog|message",
      "plugin:fs|write_text_file",
      "plugin:fs|remove",
      "plugin:notification|notify",
      "plugin:log|log",
      "plugin:unknown|thing",
    ];
    for (const cmd of refused) {
      const result = await app.invokeResult(cmd, { label: "main" });
      assert.equal(result.ok, false, `${cmd} must be refused`);
      assert.match(result.error, /not allowed/, cmd);
    }
    assert.equal(await app.isMapped(), true, "nothing refused touched the window");
  });

  await t.test("granted shell commands answer", async () => {
    assert.equal(await app.invoke("plugin:window|is_maximized", { label: "main" }), false);
    assert.equal(await app.invoke("plugin:app|version"), "4.1.24");
    assert.equal(await app.invoke("plugin:app|name"), "quarvel");
    assert.equal(await app.invoke("plugin:app|identifier"), "app.quarvel.desktop");
    // A file-system query of any path is allowed.
    assert.equal(await app.invoke("plugin:fs|exists", { path: app.folders.root }), true);
    assert.equal(await app.invoke("plugin:fs|exists", { path: "/no/such/quarvel/path" }), false);
  });

  await t.test("unknown program commands are refused with a text", async () => {
    for (const cmd of ["service_restart", "nope", "a_command_name_that_is_far_too_long_to_exist", ""]) {
      const result = await app.invokeResult(cmd, {});
      assert.equal(result.ok, false, `${JSON.stringify(cmd)} must be refused`);
      assert.equal(typeof result.error, "string");
      assert.match(result.error, /not found/, JSON.stringify(cmd));
    }
  });

  await t.test("arguments the host cannot use are refused and nothing ends", async () => {
    const result = await app.invokeResult("log_event", { level: 5, message: ["x"] });
    assert.equal(result.ok, false);
    assert.match(result.error, /level/);
    assert.equal(app.isRunning(), true);
    assert.equal(await app.invoke("plugin:app|name"), "quarvel");
  });
});

test("the embedded page files are served from the app scheme", { timeout: TEST_TIMEOUT }, async (t) => {
  const app = await start(t, { args: ["--tray"] });

  const icon = await app.fetchAsset("/icon.svg");
  const eye = await app.fetchAsset("/quarvel-eye.svg");
  assert.equal(icon.status, 200);
  assert.equal(eye.status, 200);
  assert.match(icon.bytes.toString("utf8"), /<svg[\s>]/);
  assert.ok(icon.bytes.equals(eye.bytes), "/icon.svg and /quarvel-eye.svg hold the same bytes");

  const index = (await app.fetchAsset("/index.html")).bytes.toString("utf8");
  assert.match(index, /<html lang="en" class="dark scroll-smooth">/);
  assert.match(index, /<div id="root"><\/div>/);
  for (const [, src] of index.matchAll(/(?:src|href)="(\/assets\/[^"]+)"/g)) {
    const asset = await app.fetchAsset(src);
    assert.equal(asset.status, 200, src);
    assert.ok(asset.bytes.length > 0, src);
  }

  assert.notEqual((await app.fetchAsset("/no-such-file.js")).status, 200);
});

test("log_event writes the page's lines to the log file at their levels", { timeout: TEST_TIMEOUT }, async (t) => {
  const app = await start(t);
  const long = "L".repeat(5000);
  const calls = [
    ["info", "e2e plain info"],
    ["WARN", "e2e upper-case level"],
    ["", "e2e empty level"],
    ["debug", "e2e debug line"],
    ["warn", "e2e warning"],
    ["info", long],
    ["info", "e2e two\nlines"],
    ["error", "e2e error"], // last: error lines reach the file at once
  ];
  for (const [level, message] of calls) assert.equal(await app.invoke("log_event", { level, message }), null);

  const target = "\\[quarvel_desktop_lib::commands\\]";
  const log = await waitFor(async () => {
    const text = await app.logText();
    return text.includes("[ui] e2e error") ? text : null;
  }, { what: "the page's error line in the log" });

  assert.match(log, new RegExp(`\\[INFO\\]${target} \\[ui\\] e2e plain info$`, "m"));
  assert.match(log, new RegExp(`\\[INFO\\]${target} \\[ui\\] e2e upper-case level$`, "m"));
  assert.match(log, new RegExp(`\\[INFO\\]${target} \\[ui\\] e2e empty level$`, "m"));
  assert.match(log, new RegExp(`\\[WARN\\]${target} \\[ui\\] e2e warning$`, "m"));
  assert.match(log, new RegExp(`\\[ERROR\\]${target} \\[ui\\] e2e error$`, "m"));
  assert.match(log, new RegExp(`\\[INFO\\]${target} \\[ui\\] L{4096}$`, "m"), "long messages are cut to 4096 bytes");
  assert.match(log, new RegExp(`\\[INFO\\]${target} \\[ui\\] e2e two\\\\nlines$`, "m"), "a line feed is escaped");
  assert.doesNotMatch(log, /e2e debug line/);
});
