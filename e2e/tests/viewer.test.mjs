// The kelpo viewer end to end: the real quarvel-kelpo-viewer under X, every host answered by a
// local HTTPS server, the default browser replaced by a journal. First start, later starts,
// the cascade, the close protocol, access control, new windows, navigation, the clipboard,
// bad arguments and links.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { readFile, writeFile, mkdir } from "node:fs/promises";
import { join } from "node:path";
import { promisify } from "node:util";
import { countOpens, iconSizes, waitFor, readText, exists, sleep } from "../harness/index.mjs";
import { startHttpsServer } from "../harness/https-server.mjs";
import {
  browserCalls,
  clickInPage as click,
  engineFlags,
  isFrameless,
  makeViewerFolders,
  pageLoaded,
  startViewerForTest,
  viewerBin,
  viewerEnv,
} from "../harness/viewer.mjs";
import { SCREEN } from "../harness/display.mjs";
import { openChannelProbe, sendLike } from "../harness/channel.mjs";
import { repoRoot } from "../harness/paths.mjs";

const run = promisify(execFile);

const PROD = "app.quarvel.example";
const DEV = "dev.quarvel.example";
const SIGNIN = "accounts.signin.example";
const USER_AGENT =
  "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/102.0.0.0 Safari/537.36 Edg/102.0.0.0 quarvel-kelpo-viewer/4.1.24";
// The page area plus the frameless window's resize margin on each side.
const MAIN_OUTER = { width: 1120 + 8, height: 678 + 8 };
const SESSION_OUTER = { width: 1280 + 8, height: 768 + 8 };

let server;
before(async () => {
  server = await startHttpsServer();
});
after(async () => {
  await server?.stop();
});

const url = (host, path) => `https://${host}${path}`;
const rssMb = async (pid) => Number(/^VmRSS:\s+(\d+)/m.exec(await readText(`/proc/${pid}/status`))[1]) / 1024;

/** Calls a command through the page's script interface: { ok, value } or { ok: false, error }. */
function invoke(page, cmd, args) {
  return page.evaluate(
    async ({ cmd, args }) => {
      try {
        return { ok: true, value: await window.__QUARVEL_IPC__.invoke(cmd, args) };
      } catch (error) {
        return { ok: false, error: String(error) };
      }
    },
    { cmd, args },
  );
}

/** The windows of `ids` from the top of the X stacking order down. */
async function stacking(display, ids) {
  const { stdout } = await run("xwininfo", ["-root", "-children"], { env: { ...process.env, DISPLAY: display } });
  // xwininfo lists the root's children from the top down.
  const order = [...stdout.matchAll(/^\s+(0x[0-9a-f]+) /gm)].map((m) => Number(m[1]));
  return order.filter((id) => ids.includes(id));
}

function centred(win, outer) {
  return (
    Math.abs(win.x - Math.round((SCREEN.width - outer.width) / 2)) <= 1 &&
    Math.abs(win.y - Math.round((SCREEN.height - outer.height) / 2)) <= 1
  );
}

test("first start on a session page: one frameless centred window with the program's icon, the user agent, viewer.json and the log line", async (t) => {
  const viewer = await startViewerForTest(t, { server, args: [url(PROD, "/kelpo/a/b?token=secret#part")] });
  const page = await viewer.page(url(PROD, "/kelpo/a/b?token=secret#part"));
  const [win] = await viewer.waitForWindows(1);
  assert.equal(win.width, MAIN_OUTER.width);
  assert.equal(win.height, MAIN_OUTER.height);
  assert.ok(centred(win, MAIN_OUTER), `centred: ${JSON.stringify(win)}`);
  assert.ok(await isFrameless(viewer.display, win.id), "the window asks for no frame");
  const icon = await iconSizes(viewer.display, win.id);
  assert.ok(["32x32", "128x128", "256x256"].every((size) => icon.includes(size)), `the window's icon: ${icon.join(", ") || "none"}`);

  assert.equal(await page.evaluate(() => navigator.userAgent), USER_AGENT);
  const request = server.pageRequests(PROD).find((r) => r.path === "/kelpo/a/b?token=secret");
  assert.equal(request?.userAgent, USER_AGENT);

  assert.equal(await readFile(viewer.folders.viewerJson, "utf8"), `{"origin":"https://${PROD}"}`);
  const log = await waitFor(async () => {
    const text = await viewer.logText();
    return text.includes("opening https://app.quarvel.example/kelpo/a/b") ? text : null;
  }, { what: "the opening line" });
  assert.match(log, /^\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[INFO\]\[quarvel_kelpo_viewer_lib::windows\] opening https:\/\/app\.quarvel\.example\/kelpo\/a\/b$/m);
  assert.doesNotMatch(log, /secret|#part/);
  await viewer.screenCapture("viewer-main.png");
});

test("later starts hand over: a session navigates main from the picker, the later start exits 0 without the log", async (t) => {
  const viewer = await startViewerForTest(t, { server });
  const picker = await viewer.page(url(PROD, "/kelpo"));
  assert.ok(picker);
  await viewer.waitForWindows(1);
  const opens = await countOpens(t, viewer.folders.viewerLog);

  const later = await viewer.laterStart([url(PROD, "/kelpo/s/1")]);
  assert.equal(later.code, 0);
  assert.equal(opens(), 0, "the later start never opened the log");
  await viewer.page(url(PROD, "/kelpo/s/1"));
  const windows = await viewer.waitForWindows(1);
  assert.equal(windows.length, 1);
  await waitFor(async () => (await viewer.logText()).includes("navigating main to https://app.quarvel.example/kelpo/s/1"));

  // Two starts for the same new session at once: one window; the other build is refused.
  const both = await Promise.all([viewer.laterStart([url(PROD, "/kelpo/s/2")]), viewer.laterStart([url(PROD, "/kelpo/s/2")])]);
  assert.deepEqual(both.map((r) => r.code), [0, 0]);
  await viewer.page(url(PROD, "/kelpo/s/2"));
  await viewer.waitForWindows(2);
  await waitFor(async () => {
    const log = await viewer.logText();
    const built = log.split("new kelpo window kelpo-s/2").length - 1;
    const refused = /could not open a window: .*kelpo-s\/2/.test(log);
    return built === 1 && (refused || log.split("opening https://app.quarvel.example/kelpo/s/2").length - 1 === 2);
  }, { what: "one window for both starts" });
  assert.equal((await viewer.windows()).length, 2);
});

test("the cascade: centred, then 32 right and below the newest, which the user may have moved", async (t) => {
  // The main page answers after four seconds: the first later start comes while the main window
  // is still on its way to its session, which it already shows.
  const viewer = await startViewerForTest(t, { server, args: [url(PROD, "/kelpo/c/main?__slow=1")] });
  await viewer.waitForWindows(1);
  const sessions = [];
  for (const name of ["one", "two", "three"]) {
    assert.equal((await viewer.laterStart([url(PROD, `/kelpo/c/${name}`)])).code, 0);
    await viewer.page(url(PROD, `/kelpo/c/${name}`));
    const list = await viewer.waitForWindows(2 + sessions.length);
    const known = new Set(sessions.map((w) => w.id));
    const fresh = list.find((w) => w.width === SESSION_OUTER.width && !known.has(w.id) && w.height === SESSION_OUTER.height);
    assert.ok(fresh, `a new session window for ${name}`);
    sessions.push(fresh);
  }
  assert.ok(centred(sessions[0], SESSION_OUTER), `first centred: ${JSON.stringify(sessions[0])}`);
  assert.deepEqual([sessions[1].x - sessions[0].x, sessions[1].y - sessions[0].y], [32, 32]);
  assert.deepEqual([sessions[2].x - sessions[1].x, sessions[2].y - sessions[1].y], [32, 32]);

  // The user moves the newest; the next one follows it.
  await run("xdotool", ["windowmove", String(sessions[2].id), "100", "60"], { env: { ...process.env, DISPLAY: viewer.display } });
  await waitFor(async () => (await viewer.windows()).find((w) => w.id === sessions[2].id && w.x === 100 && w.y === 60), {
    what: "the moved window",
  });
  assert.equal((await viewer.laterStart([url(PROD, "/kelpo/c/four")])).code, 0);
  await viewer.page(url(PROD, "/kelpo/c/four"));
  const list = await viewer.waitForWindows(5);
  const fourth = list.find((w) => !sessions.some((s) => s.id === w.id) && w.width === SESSION_OUTER.width);
  assert.deepEqual([fourth.x, fourth.y], [132, 92]);
  await viewer.screenCapture("viewer-cascade.png");
});

test("closing: the page hears quarvel:close before its window goes; a page's own close after it is at once; the last window ends the viewer", async (t) => {
  const viewer = await startViewerForTest(t, { server, args: [url(PROD, "/kelpo/z/main")] });
  const main = await viewer.page(url(PROD, "/kelpo/z/main"));
  assert.equal((await viewer.laterStart([url(PROD, "/kelpo/z/side")])).code, 0);
  await viewer.page(url(PROD, "/kelpo/z/side"));
  const [, sideWin] = await viewer.waitForWindows(2).then((list) => list.sort((a, b) => a.width - b.width));

  // A user's close (WM_DELETE_WINDOW): told first, then gone.
  await viewer.wmClose(sideWin.id);
  await server.waitForReport((r) => r.kind === "close" && r.href === url(PROD, "/kelpo/z/side"));
  await viewer.waitForWindows(1);
  await waitFor(async () => (await viewer.logText()).includes("closing kelpo-z/side: its page ends the session first"));

  // The page closes its own window once told: at once, no second notice.
  await main.evaluate(() => {
    window.addEventListener("quarvel:close", () => window.__QUARVEL_IPC__.invoke("plugin:window|close"));
  });
  // Not awaited: the window may be gone before the answer reaches the page.
  await main.evaluate(() => void window.__QUARVEL_IPC__.invoke("plugin:window|close"));
  await server.waitForReport((r) => r.kind === "close" && r.href === url(PROD, "/kelpo/z/main"));
  const ended = await viewer.waitForExit(30_000);
  assert.deepEqual(ended, { code: 0, signal: null });
});

test("access control: the eight commands in main and a session window on both hosts, nothing else, no sign-in page", async (t) => {
  const viewer = await startViewerForTest(t, { server, args: [url(PROD, "/kelpo/acl/main")] });
  const main = await viewer.page(url(PROD, "/kelpo/acl/main"));
  assert.equal((await viewer.laterStart([url(DEV, "/kelpo/acl/dev")])).code, 0);
  const session = await viewer.page(url(DEV, "/kelpo/acl/dev"));

  for (const [page, label] of [[main, "main"], [session, "kelpo-acl/dev"]]) {
    assert.deepEqual(await page.evaluate(() => [typeof window.__QUARVEL__?.deepLink, typeof window.__QUARVEL__?.log]), ["object", "object"]);
    const listen = await invoke(page, "plugin:event|listen", { event: "e2e", target: { kind: "Any" }, handler: 1 });
    assert.equal(listen.ok, true, JSON.stringify(listen));
    assert.equal((await invoke(page, "plugin:event|unlisten", { event: "e2e", eventId: listen.value })).ok, true);
    assert.deepEqual(await invoke(page, "plugin:window|is_maximized", { label }), { ok: true, value: false });
    assert.equal((await invoke(page, "plugin:window|toggle_maximize", { label })).ok, true);
    await waitFor(async () => (await invoke(page, "plugin:window|is_maximized", { label })).value === true);
    assert.equal((await invoke(page, "plugin:window|internal_toggle_maximize")).ok, true);
    await waitFor(async () => (await invoke(page, "plugin:window|is_maximized", { label })).value === false);
    assert.equal((await invoke(page, "plugin:window|start_dragging", {})).ok, true);
    assert.equal((await invoke(page, "plugin:window|minimize", { label })).ok, true);
    for (const id of ["plugin:window|set_title", "plugin:event|emit", "plugin:log|log", "plugin:deep-link|get_current", "read_quarvel_json"]) {
      assert.deepEqual(await invoke(page, id, {}), { ok: false, error: `Command ${id} not allowed by ACL` });
    }
    const unknown = await invoke(page, "plugin:window|close", { label: "kelpo-none/such" });
    assert.equal(unknown.ok, false);
  }

  // A double click on the drag region maximises.
  const dev = await viewer.page(url(DEV, "/kelpo/acl/dev"));
  await dev.evaluate(() => window.__QUARVEL_IPC__.invoke("plugin:window|toggle_maximize").then(() => window.__QUARVEL_IPC__.invoke("plugin:window|toggle_maximize")));
  // Real input events at the header (the drag region), as a user's double click.
  await dev.mouse.dblclick(60, 20);
  await waitFor(async () => (await invoke(dev, "plugin:window|is_maximized")).value === true, { what: "maximised by a double click" });

  // A frame in a service page, of a sign-in host or of the service itself, reaches no bridge.
  await main.evaluate((sources) => {
    for (const src of sources) {
      const frame = document.createElement("iframe");
      frame.src = src;
      document.body.append(frame);
    }
  }, [url(SIGNIN, "/framed"), url(PROD, "/kelpo/acl/framed")]);
  for (const src of [url(SIGNIN, "/framed"), url(PROD, "/kelpo/acl/framed")]) {
    const frame = await waitFor(() => main.frames().find((f) => f.url() === src), { what: `the frame ${src}` });
    await frame.waitForFunction(() => document.readyState === "complete");
    assert.deepEqual(
      await frame.evaluate(() => [typeof window.__QUARVEL_IPC__, typeof window.__QUARVEL__, Boolean(window.qt && window.qt.webChannelTransport)]),
      ["undefined", "undefined", false],
      src,
    );
  }

  // A sign-in page the window may show gets nothing.
  await main.evaluate((target) => (location.href = target), url(SIGNIN, "/login"));
  const signin = await viewer.page(url(SIGNIN, "/login"));
  const refused = await invoke(signin, "plugin:window|is_maximized");
  assert.deepEqual(refused, { ok: false, error: "Command plugin:window|is_maximized not allowed by ACL" });

  // Nor does the program keep what it sends in pieces: 200 pieces of a million characters each,
  // each under a call id of its own, leave the program's memory where it was.
  await openChannelProbe(signin);
  await signin.evaluate(() => window.__QUARVEL_IPC__.invoke("plugin:window|is_maximized", { pad: "p".repeat(600_000) }).catch(() => undefined));
  const before = await rssMb(viewer.pid);
  await signin.evaluate(sendLike, { method: "piece", count: 200, id: '"" + (1e6 + i)', text: '"z".repeat(1_048_576)' });
  assert.deepEqual(await invoke(signin, "plugin:window|is_maximized"), refused);
  const grown = (await rssMb(viewer.pid)) - before;
  assert.ok(grown < 120, `the viewer grew by ${Math.round(grown)} MB`);
});

test("new windows: a session opens or raises its own window, /app-link unwraps, other links reach the browser whole, mailto nothing", async (t) => {
  const viewer = await startViewerForTest(t, { server, args: [url(PROD, "/kelpo/nw/main")] });
  const main = url(PROD, "/kelpo/nw/main");
  // No CDP client stays attached here: it would hold every window the engine starts for a page.
  await viewer.waitForWindows(1);
  await pageLoaded(viewer, main);
  const open = (target) => viewer.evaluateRaw(main, `void window.open(${JSON.stringify(target)})`);
  const targetCount = async (u) => (await viewer.targets()).filter((t) => t.url === u).length;

  await open(url(PROD, "/kelpo/nw/side"));
  await viewer.waitForWindows(2);
  await waitFor(async () => (await targetCount(url(PROD, "/kelpo/nw/side"))) === 1, { what: "the session window's page" });
  await open(url(PROD, "/kelpo/nw/side"));
  await waitFor(async () => (await viewer.logText()).split("opening https://app.quarvel.example/kelpo/nw/side (new window)").length === 3);
  await open(url(PROD, "/app-link?next=%2Fkelpo%2Fnw%2Flinked"));
  await viewer.waitForWindows(3);
  assert.equal(await targetCount(url(PROD, "/kelpo/nw/side")), 1, "raised, never a second window");
  await waitFor(async () => (await viewer.logText()).includes("new kelpo window kelpo-nw/linked"));

  // Characters a shell would act on reach the browser as they are, as one argument.
  const odd = "https://example.org/it's;a&b=$c/d?e=1";
  const callsReaching = (count) =>
    waitFor(async () => {
      const list = await browserCalls(viewer.folders);
      return list.length >= count ? list : null;
    }, { what: `${count} browser call(s)` });
  await open(odd);
  await callsReaching(1);
  await open("mailto:someone@example.org");
  await open(url(PROD, "/kelpo"));
  const calls = await callsReaching(2);
  assert.deepEqual(calls, [[odd], [url(PROD, "/kelpo")]]);
  await waitFor(async () => (await viewer.logText()).includes("[WARN][quarvel_kelpo_viewer_lib::windows] refusing to open a non-web link"));
  assert.equal(server.pageRequests("example.org").length, 0);
  assert.equal((await viewer.windows()).length, 3);
});

test("no page freezes the viewer: five window.open links to a browser that keeps running, then a later start's window while they run", async (t) => {
  const folders = await makeViewerFolders({ server });
  // A browser launcher that journals its call and keeps running until the test releases it.
  const journal = join(folders.base, "slow-open.journal");
  const release = join(folders.base, "release-open");
  await writeFile(
    join(folders.bin, "xdg-open"),
    `#!/bin/sh\nprintf '%s\\n' "$1" >> "${journal}"\nwhile [ ! -e "${release}" ]; do sleep 0.1; done\n`,
  );
  t.after(() => writeFile(release, ""));
  const mainUrl = url(PROD, "/kelpo/fr/main");
  const viewer = await startViewerForTest(t, { server, args: [mainUrl], folders });
  await viewer.waitForWindows(1);
  await pageLoaded(viewer, mainUrl);
  await viewer.evaluateRaw(mainUrl, `for (let i = 0; i < 5; i++) void window.open("https://example.org/freeze/" + i); true`);
  const handed = async () => (await readText(journal)).split("\n").filter(Boolean).length;
  await waitFor(async () => (await handed()) >= 1, { what: "the first link handed over" });

  // No launcher ends before the new window shows: a viewer that waited for one would show none.
  const later = await viewer.laterStart([url(PROD, "/kelpo/fr/side")]);
  assert.equal(later.code, 0);
  await viewer.waitForWindows(2);
  assert.equal(await exists(release), false);
  await writeFile(release, "");
  await waitFor(async () => (await handed()) === 5, { what: "five links handed over" });
});

test("a later start without a link raises the main window over the session windows and keeps its page", async (t) => {
  const mainUrl = url(PROD, "/kelpo/rs/main");
  const viewer = await startViewerForTest(t, { server, args: [mainUrl] });
  const [main] = await viewer.waitForWindows(1);
  await pageLoaded(viewer, mainUrl);
  // The main page moves on by itself (a page of the service may): the later start keeps where it is.
  const moved = `${mainUrl}?step=2`;
  await viewer.evaluateRaw(mainUrl, `history.pushState(null, "", "?step=2"); true`);
  assert.equal((await viewer.laterStart([url(PROD, "/kelpo/rs/side")])).code, 0);
  const windows = await viewer.waitForWindows(2);
  const side = windows.find((w) => w.id !== main.id);
  await waitFor(async () => (await stacking(viewer.display, [main.id, side.id]))[0] === side.id, {
    what: "the session window above the main window",
  });
  // Loads of the main page or of the picker.
  const mainLoads = () => server.pageRequests(PROD).filter((r) => r.path.startsWith("/kelpo/rs/main") || r.path === "/kelpo").length;
  const loadsBefore = mainLoads();

  const later = await viewer.laterStart([]);
  assert.equal(later.code, 0);
  await waitFor(async () => (await stacking(viewer.display, [main.id, side.id]))[0] === main.id, {
    what: "the main window raised above the session window",
  });
  assert.equal((await viewer.windows()).length, 2, "no new window");
  assert.deepEqual((await viewer.targets()).map((p) => p.url).sort(), [moved, url(PROD, "/kelpo/rs/side")].sort());
  assert.equal(await viewer.evaluateRaw(moved, "location.href"), moved);
  assert.equal(mainLoads(), loadsBefore, "neither the main page nor the picker was loaded");
});

test("links with characters a strict URL reading refuses load on the first and a later start, the log keeping neither query nor fragment", async (t) => {
  const first = url(PROD, "/kelpo/q/main?x=a|b&token=first-5521#part|first");
  const viewer = await startViewerForTest(t, { server, args: [first] });
  const reached = (path) =>
    waitFor(() => server.pageRequests(PROD).find((r) => r.path.startsWith(path)), { what: `a request for ${path}` });
  // The engine sends what a browser sends: the refused characters percent-encoded.
  assert.equal((await reached("/kelpo/q/main?")).path, "/kelpo/q/main?x=a%7Cb&token=first-5521");
  await viewer.waitForWindows(1);

  const later = await viewer.laterStart([url(PROD, "/kelpo/q/side?y={}^\\|&z=%zz&token=later-7731#part|later")]);
  assert.equal(later.code, 0);
  assert.equal((await reached("/kelpo/q/side?")).path, "/kelpo/q/side?y=%7B%7D%5E%5C%7C&z=%25zz&token=later-7731");
  await viewer.waitForWindows(2);
  // A later start on a page of no session navigates the main window there.
  const again = await viewer.laterStart([url(PROD, "/kelpo?x=^&token=again-3391#part|again")]);
  assert.equal(again.code, 0);
  assert.equal((await reached("/kelpo?")).path, "/kelpo?x=%5E&token=again-3391");

  const log = await waitFor(async () => {
    const text = await viewer.logText();
    return text.includes("new kelpo window kelpo-q/side") && text.includes("navigating main to") ? text : null;
  }, { what: "the later starts' lines" });
  for (const part of ["first-5521", "later-7731", "again-3391", "part|", "x=a", "y=", "%zz", "source was"])
    assert.ok(!log.includes(part), `the log holds ${part}:\n${log}`);
  assert.doesNotMatch(log, /could not/);
});

// What pages open by themselves, for the whole viewer: eight new windows in any minute, eight of
// them open at once; past that the engine refuses the page's script before it builds anything.
const PAGE_WINDOWS = 8;
const GATE_CLOSED = "pages may open no more windows by themselves for now; the engine refuses their requests";
// The worst round trip to a page allowed while windows are built beside it, on a loaded two-core
// machine (a viewer that built a page for each refused request kept its page waiting 18 to 80 s).
const ANSWER_MS = 2_000;

/** Runs `6 * 7` in the page and returns how long the answer took. */
async function roundTrip(viewer, pageUrl) {
  const started = Date.now();
  assert.equal(await viewer.evaluateRaw(pageUrl, "6 * 7"), 42);
  return Date.now() - started;
}

/** The number of lines of the viewer's log that hold `text`. */
const linesWith = (log, text) => log.split("\n").filter((line) => line.includes(text)).length;

/** Puts links that open in a new window into the page `pageUrl`: { id: href }. */
function addLinks(viewer, pageUrl, links) {
  return viewer.evaluateRaw(
    pageUrl,
    `(() => { for (const [id, href] of Object.entries(${JSON.stringify(links)})) { const a = document.createElement("a"); a.id = id; a.href = href; a.target = "_blank"; a.textContent = id; a.style = "display:block;padding:4px"; document.getElementById("content").append(a); } return true; })()`,
  );
}

test("300 window.open calls at once: eight windows, the rest refused without a page, and the page answers all along", async (t) => {
  const mainUrl = url(PROD, "/kelpo/bu/main");
  const viewer = await startViewerForTest(t, { server, args: [mainUrl] });
  await viewer.waitForWindows(1);
  await pageLoaded(viewer, mainUrl);
  const ASKED = 300;
  // The calls run in the page after this call has returned; the page's script takes its time for
  // them, each one waiting for the engine's answer. Then the windows are built beside the page.
  await viewer.evaluateRaw(
    mainUrl,
    `setTimeout(() => { try { const started = performance.now(); window.__opened = 0; for (let i = 0; i < ${ASKED}; i++) { if (window.open(${JSON.stringify(url(PROD, "/kelpo/bu/s"))} + i)) window.__opened++; } window.__took = performance.now() - started; window.__done = true; } catch (e) { window.__done = String(e); } }, 0); true`,
  );
  await waitFor(() => viewer.evaluateRaw(mainUrl, "window.__done"), { what: "the page's calls" });
  const took = Math.round(await viewer.evaluateRaw(mainUrl, "window.__took"));
  const started = Date.now();
  const trips = [];
  let log = "";
  while (Date.now() - started < 20_000) {
    trips.push(await roundTrip(viewer, mainUrl));
    log = await viewer.logText();
    if (linesWith(log, "new kelpo window kelpo-bu/") === PAGE_WINDOWS && Date.now() - started > 5_000) break;
    await sleep(200);
  }
  assert.ok(Math.max(...trips) < ANSWER_MS, `round trips to the page while its windows are built (ms): ${trips.join(", ")}; its ${ASKED} calls took ${took} ms`);
  // Only the requests that reached the viewer had the engine make a window object; it refused the rest.
  assert.deepEqual(await viewer.evaluateRaw(mainUrl, "[window.__done, window.__opened]"), [true, PAGE_WINDOWS]);
  for (let i = 0; i < PAGE_WINDOWS; i++) assert.ok(log.includes(`new kelpo window kelpo-bu/s${i}\n`), `window ${i}`);
  assert.equal(linesWith(log, "new kelpo window"), PAGE_WINDOWS);
  assert.equal(linesWith(log, GATE_CLOSED), 1);
  await viewer.waitForWindows(1 + PAGE_WINDOWS);
  assert.equal(server.pageRequests(PROD).filter((r) => r.path.startsWith("/kelpo/bu/s")).length, PAGE_WINDOWS);
  assert.ok((await roundTrip(viewer, mainUrl)) < ANSWER_MS);
});

test("pages that open windows by themselves stay bounded: every window opening four more keeps eight", async (t) => {
  const mainUrl = url(PROD, "/kelpo/ch/main");
  const viewer = await startViewerForTest(t, { server, args: [mainUrl] });
  await viewer.waitForWindows(1);
  await pageLoaded(viewer, mainUrl);
  const built = async () => linesWith(await viewer.logText(), "new kelpo window kelpo-ch/");

  // The main page opens one, and each page that opens runs a script that opens four more: every
  // page is a new opener, and they all keep their windows.
  const chained = new Set();
  const chain = async () => {
    for (const target of await viewer.targets()) {
      if (!target.url.includes("/kelpo/ch/") || chained.has(target.url)) continue;
      const name = target.url.split("/").pop();
      const base = url(PROD, `/kelpo/ch/${name === "main" ? "c" : name}`);
      const count = target.url === mainUrl ? 1 : 4;
      // Once the page's own document runs.
      const ran = await viewer
        .evaluateRaw(
          target.url,
          `location.href === ${JSON.stringify(target.url)} && document.readyState === "complete" && (() => { for (let i = 0; i < ${count}; i++) window.open(${JSON.stringify(base)} + "-" + i); return true; })()`,
        )
        .catch(() => false);
      if (ran) chained.add(target.url);
    }
  };
  const started = Date.now();
  while (Date.now() - started < 30_000) {
    await chain();
    if ((await built()) >= PAGE_WINDOWS && Date.now() - started > 15_000) break;
    await sleep(300);
  }
  assert.equal(await built(), PAGE_WINDOWS);
  assert.equal((await viewer.windows()).length, 1 + PAGE_WINDOWS);
  assert.ok(chained.size >= 1 + PAGE_WINDOWS, `pages that asked: ${chained.size}`);
  assert.equal(linesWith(await viewer.logText(), GATE_CLOSED), 1);
  assert.equal(server.pageRequests(PROD).filter((r) => r.path.startsWith("/kelpo/ch/c")).length, PAGE_WINDOWS);
});

test("a page that asks for a window every 3.1 s without a click gets eight in a minute, also when they are closed, and more once the minute is over", async (t) => {
  const mainUrl = url(PROD, "/kelpo/pc/main");
  const viewer = await startViewerForTest(t, { server, args: [mainUrl] });
  const [main] = await viewer.waitForWindows(1);
  await pageLoaded(viewer, mainUrl);
  await viewer.evaluateRaw(
    mainUrl,
    `window.__paced = 0; setInterval(() => window.open(${JSON.stringify(url(PROD, "/kelpo/pc/s"))} + window.__paced++), 3100); true`,
  );
  // Each window is closed as soon as it shows: no window of the page's stays open to hold it back.
  const started = Date.now();
  const closeAll = async () => {
    for (const win of await viewer.windows()) if (win.id !== main.id) await viewer.wmClose(win.id).catch(() => undefined);
  };
  while (Date.now() - started < 45_000) {
    await closeAll();
    await sleep(500);
  }
  assert.ok((await viewer.evaluateRaw(mainUrl, "window.__paced")) >= 13);
  let log = await viewer.logText();
  assert.equal(linesWith(log, "new kelpo window kelpo-pc/"), PAGE_WINDOWS);
  for (let i = 0; i < PAGE_WINDOWS; i++) assert.ok(log.includes(`new kelpo window kelpo-pc/s${i}\n`), `window ${i}`);
  assert.equal(server.pageRequests(PROD).filter((r) => r.path.startsWith("/kelpo/pc/s")).length, PAGE_WINDOWS);
  // A minute after the first window the page may open one again.
  log = await waitFor(async () => {
    await closeAll();
    const text = await viewer.logText();
    return linesWith(text, "new kelpo window kelpo-pc/") > PAGE_WINDOWS ? text : null;
  }, { what: "a window once the minute is over", timeout: 40_000, interval: 500 });
  // Each window the minute gives back opens the engine to the page again, and takes the room away.
  assert.ok(linesWith(log, "pages may open windows by themselves again") >= 1);
  assert.ok(linesWith(log, GATE_CLOSED) >= 2);
});

test("a person's clicks always open or raise: nine session links, then twenty switches between two sessions, while pages have used up their own", async (t) => {
  const mainUrl = url(PROD, "/kelpo/pp/main");
  const viewer = await startViewerForTest(t, { server, args: [mainUrl] });
  await viewer.waitForWindows(1);
  await pageLoaded(viewer, mainUrl);
  // The page uses up what pages may open by themselves, then its windows are closed: the minute holds.
  await viewer.evaluateRaw(mainUrl, `for (let i = 0; i < 12; i++) window.open(${JSON.stringify(url(PROD, "/kelpo/pp/own"))} + i); true`);
  await waitFor(async () => linesWith(await viewer.logText(), "new kelpo window kelpo-pp/own") === PAGE_WINDOWS, { what: "the page's own windows" });
  for (const win of await viewer.waitForWindows(1 + PAGE_WINDOWS)) if (win.width === SESSION_OUTER.width) await viewer.wmClose(win.id);
  await viewer.waitForWindows(1);

  // Nine links clicked one after another, well within a second of each other.
  const links = Object.fromEntries(Array.from({ length: 9 }, (_, i) => [`s${i}`, url(PROD, `/kelpo/pp/s${i}`)]));
  await addLinks(viewer, mainUrl, links);
  for (const id of Object.keys(links)) await click(viewer, mainUrl, `#${id}`);
  const windows = await viewer.waitForWindows(10, { timeout: 60_000 });
  let log = await viewer.logText();
  for (const id of Object.keys(links)) assert.ok(log.includes(`new kelpo window kelpo-pp/${id}\n`), id);
  assert.doesNotMatch(log, /kelpo-pp\/s\d is dropped/);

  // Two sessions, each with a link to the other: twenty switches, each raising the other window.
  const [a, b] = [url(PROD, "/kelpo/pp/s0"), url(PROD, "/kelpo/pp/s1")];
  await pageLoaded(viewer, a);
  await pageLoaded(viewer, b);
  await addLinks(viewer, a, { other: b });
  await addLinks(viewer, b, { other: a });
  const sessionIds = windows.filter((w) => w.width === SESSION_OUTER.width).map((w) => w.id);
  const tops = [(await stacking(viewer.display, sessionIds))[0]];
  let from = a;
  for (let i = 0; i < 20; i++) {
    await click(viewer, from, "#other");
    tops.push(
      await waitFor(async () => {
        const top = (await stacking(viewer.display, sessionIds))[0];
        return top !== tops.at(-1) ? top : null;
      }, { what: `switch ${i + 1}` }),
    );
    from = from === a ? b : a;
  }
  // The two windows take turns at the top.
  assert.equal(new Set(tops.slice(1)).size, 2, `the top windows: ${tops.join(", ")}`);
  for (let i = 3; i < tops.length; i++) assert.equal(tops[i], tops[i - 2], `switch ${i}`);
  // One click opens one window: a click handler that asks for five gets the first.
  await viewer.evaluateRaw(
    mainUrl,
    `(() => { const b = document.createElement("button"); b.id = "five"; b.textContent = "five"; b.onclick = () => { for (let i = 0; i < 5; i++) window.open(${JSON.stringify(url(PROD, "/kelpo/pp/five"))} + i); }; document.getElementById("content").append(b); return true; })()`,
  );
  await click(viewer, mainUrl, "#five");
  await waitFor(async () => (await viewer.logText()).includes("new kelpo window kelpo-pp/five0\n"), { what: "the clicked window" });
  await sleep(3_000);
  assert.equal(server.pageRequests(PROD).filter((r) => r.path.startsWith("/kelpo/pp/five")).length, 1);
  assert.equal((await viewer.windows()).length, 11);

  log = await viewer.logText();
  assert.equal(linesWith(log, "opening https://app.quarvel.example/kelpo/pp/s1 (new window)"), 1 + 10);
  assert.equal(linesWith(log, "opening https://app.quarvel.example/kelpo/pp/s0 (new window)"), 1 + 10);
  assert.doesNotMatch(log, /kelpo-pp\/s\d is dropped/);
});

test("refused links and page addresses stay out of the log", async (t) => {
  const mainUrl = url(PROD, "/kelpo/lg/main");
  const viewer = await startViewerForTest(t, { server, args: [mainUrl] });
  await viewer.waitForWindows(1);
  await pageLoaded(viewer, mainUrl);
  await viewer.evaluateRaw(mainUrl, 'void window.open("mailto:someone@example.org?subject=code&body=one-time-73519")');
  // A huge link of another scheme, then a session link with a huge path: what reaches the log is short.
  await viewer.evaluateRaw(mainUrl, 'void window.open("data:text/html," + "x".repeat(1_500_000))');
  await viewer.evaluateRaw(mainUrl, `void window.open(${JSON.stringify(url(PROD, "/kelpo/lg/"))} + "y".repeat(200_000))`);
  const log = await waitFor(async () => {
    const text = await viewer.logText();
    return text.split("refusing to open a non-web link").length === 3 && text.includes("opening https://app.quarvel.example/kelpo/lg/yyy") ? text : null;
  }, { what: "the refusals and the opening line" });
  const refusals = log.split("\n").filter((line) => line.includes("refusing"));
  for (const line of refusals) assert.match(line, /\[WARN\]\[quarvel_kelpo_viewer_lib::windows\] refusing to open a non-web link$/);
  for (const part of ["mailto", "someone", "one-time-73519", "subject", "data:", "xxxxxxxx"]) assert.ok(!log.includes(part), `the log holds ${part}`);
  assert.ok(log.length < 20_000, `the log is ${log.length} bytes`);
});

test("about: pages are refused: the window stays on the service page", async (t) => {
  const mainUrl = url(PROD, "/kelpo/ab/main");
  const viewer = await startViewerForTest(t, { server, args: [mainUrl] });
  await viewer.waitForWindows(1);
  const loads = () => server.reports.filter((r) => r.kind === "load" && r.href === mainUrl).length;
  await waitFor(() => loads() === 1, { what: "the first load" });
  for (const [n, target] of [[2, "about:blank"], [3, "about:blank?x=1#y"], [4, "about:srcdoc"]]) {
    await viewer.evaluateRaw(mainUrl, `void (location.href = ${JSON.stringify(target)})`);
    await waitFor(() => loads() === n, { what: `the service page back after ${target}` });
    await waitFor(async () => {
      const targets = await viewer.targets();
      return targets.length === 1 && targets[0].url === mainUrl;
    }, { what: `only the service page after ${target}` });
  }
  assert.equal((await viewer.windows()).length, 1);
});

test("Ctrl+W: a service window through the close protocol, a window on an unreachable host at once; the last one ends the viewer with 0", async (t) => {
  const down = url(DEV, "/kelpo/down/main");
  const viewer = await startViewerForTest(t, {
    server,
    args: [down],
    env: { QTWEBENGINE_CHROMIUM_FLAGS: engineFlags(server.port, ["MAP dev.quarvel.example ~NOTFOUND"]) },
  });
  const [downWin] = await viewer.waitForWindows(1);
  await waitFor(async () => (await viewer.logText()).includes("a page could not be loaded"), { what: "the failed load" });
  await viewer.screenCapture("viewer-unreachable.png");

  assert.equal((await viewer.laterStart([url(PROD, "/kelpo/down/side")])).code, 0);
  await viewer.page(url(PROD, "/kelpo/down/side"));
  const list = await viewer.waitForWindows(2);
  const side = list.find((w) => w.id !== downWin.id);
  const xenv = { ...process.env, DISPLAY: viewer.display };
  const ctrlW = async (id) => {
    await run("xdotool", ["windowfocus", "--sync", String(id)], { env: xenv });
    await run("xdotool", ["key", "--clearmodifiers", "ctrl+w"], { env: xenv });
  };
  await ctrlW(side.id);
  await server.waitForReport((r) => r.kind === "close" && r.href === url(PROD, "/kelpo/down/side"));
  await viewer.waitForWindows(1);

  await ctrlW(downWin.id);
  assert.deepEqual(await viewer.waitForExit(10_000), { code: 0, signal: null });
  assert.match(await viewer.logText(), /closing main at once: it shows no service page/);
});

test("navigation stays on the service and its sign-in pages", async (t) => {
  const viewer = await startViewerForTest(t, { server, args: [url(PROD, "/kelpo/nav/main")] });
  const main = await viewer.page(url(PROD, "/kelpo/nav/main"));
  await main.evaluate(() => (location.href = "https://elsewhere.example/away"));
  await main.evaluate((target) => (location.href = target), url(SIGNIN, "/signin"));
  await viewer.page(url(SIGNIN, "/signin"));
  assert.equal(server.pageRequests("elsewhere.example").length, 0);
  const hosted = "https://team.hosted.example/sso";
  const signin = await viewer.page(url(SIGNIN, "/signin"));
  await signin.evaluate((target) => (location.href = target), hosted);
  await viewer.page(hosted);
});

/**
 * Everything a document's scripts can get from the clipboard without the user: the "paste"
 * command into a text area and the asynchronous read. "" when neither gave anything.
 */
async function scriptRead(frame) {
  return frame.evaluate(SCRIPT_READ);
}

/** The same read over a connection of its own, for a page whose navigation is under way. */
function scriptReadRaw(viewer, pageUrl) {
  return viewer.evaluateRaw(pageUrl, `(${SCRIPT_READ})()`, { focus: true });
}

const SCRIPT_READ = async () => {
    const area = document.createElement("textarea");
    document.body.append(area);
    area.focus();
    let pasted = "";
    try {
      pasted = document.execCommand("paste") ? area.value : "";
    } catch {}
    area.remove();
    let read = "";
    try {
      read = await navigator.clipboard.readText();
    } catch {}
    return `${pasted}${read}`;
};

test("the clipboard: a loaded service page reads it without a prompt; frames of another origin, sign-in pages and pages with a navigation under way never do", async (t) => {
  const secret = "clipboard secret 5311";
  const mainUrl = url(PROD, "/kelpo/clip/main");
  const viewer = await startViewerForTest(t, { server, args: [mainUrl] });
  const main = await viewer.page(mainUrl);
  const env = { ...process.env, DISPLAY: viewer.display };
  const xclip = spawn("xclip", ["-selection", "clipboard", "-loops", "0"], { env, stdio: ["pipe", "ignore", "ignore"] });
  t.after(() => xclip.kill());
  xclip.stdin.end(secret);
  // The engine reads the clipboard only for a focused document.
  const focus = async (page) => {
    const session = await page.context().newCDPSession(page);
    await session.send("Emulation.setFocusEmulationEnabled", { enabled: true });
  };
  await focus(main);
  await waitFor(async () => (await scriptRead(main)) === secret + secret, { what: "the service page reading the clipboard" });

  // A frame of the service page's own origin is the service.
  await main.evaluate((src) => {
    const frame = document.createElement("iframe");
    frame.src = src;
    document.body.append(frame);
  }, url(PROD, "/kelpo/clip/own-frame"));
  const own = await waitFor(() => main.frames().find((f) => f.url() === url(PROD, "/kelpo/clip/own-frame")), { what: "the own frame" });
  await own.waitForFunction(() => document.readyState === "complete");
  assert.ok((await scriptRead(own)).includes(secret), "the service's own frame reads");

  // A frame of another origin inside the service page, also through a blank frame of its own.
  await main.evaluate((src) => {
    const frame = document.createElement("iframe");
    frame.src = src;
    document.body.append(frame);
  }, "https://evil.test/frame");
  const evil = await waitFor(() => main.frames().find((f) => f.url() === "https://evil.test/frame"), { what: "the frame" });
  await evil.waitForFunction(() => document.readyState === "complete");
  assert.equal(await scriptRead(evil), "", "a frame of another origin");
  assert.equal(
    await evil.evaluate(() => {
      const inner = document.createElement("iframe");
      document.body.append(inner);
      const doc = inner.contentDocument;
      const area = doc.createElement("textarea");
      doc.body.append(area);
      area.focus();
      doc.execCommand("paste");
      return area.value;
    }),
    "",
    "a blank frame of a frame of another origin",
  );
  assert.equal(await scriptRead(main), "", "the service page while it holds a frame of another origin");
  // A sign-in page.
  await main.evaluate((target) => (location.href = target), url(SIGNIN, "/clip"));
  let signin = await viewer.page(url(SIGNIN, "/clip"));
  await focus(signin);
  assert.equal(await scriptRead(signin), "", "a sign-in page");

  // A sign-in page while its own navigation to a service page is under way.
  const requested = (path) => waitFor(() => server.pageRequests(PROD).some((r) => r.path === path), { what: `the request ${path}` });
  await signin.evaluate((target) => void (location.href = target), url(PROD, "/kelpo/clip/slow?__slow=1"));
  await requested("/kelpo/clip/slow?__slow=1");
  assert.equal(await scriptReadRaw(viewer, url(SIGNIN, "/clip")), "", "a sign-in page whose navigation to a service page is under way");
  await viewer.page(url(PROD, "/kelpo/clip/slow?__slow=1"));

  // A sign-in page while the viewer loads a service page into its window.
  const main2 = await viewer.page(url(PROD, "/kelpo/clip/slow?__slow=1"));
  await main2.evaluate((target) => (location.href = target), url(SIGNIN, "/clip2"));
  signin = await viewer.page(url(SIGNIN, "/clip2"));
  await focus(signin);
  const later = viewer.laterStart([url(PROD, "/kelpo/clip/loaded?__slow=2")]);
  await requested("/kelpo/clip/loaded?__slow=2");
  // The window may already name the address on its way; the document is still the sign-in page.
  const shown = (u) => u === url(SIGNIN, "/clip2") || u === url(PROD, "/kelpo/clip/loaded?__slow=2");
  assert.equal(await viewer.evaluateRaw(shown, "location.href"), url(SIGNIN, "/clip2"));
  assert.equal(await scriptReadRaw(viewer, shown), "", "a sign-in page while the viewer loads a service page");
  assert.equal((await later).code, 0);
  await viewer.page(url(PROD, "/kelpo/clip/loaded?__slow=2"));

  // A sign-in page after a navigation to a service page was stopped, or answered with no content.
  const main3 = await viewer.page(url(PROD, "/kelpo/clip/loaded?__slow=2"));
  await main3.evaluate((target) => (location.href = target), url(SIGNIN, "/clip3"));
  signin = await viewer.page(url(SIGNIN, "/clip3"));
  await focus(signin);
  await signin.evaluate((target) => void (location.href = target), url(PROD, "/kelpo/clip/stopped?__slow=3"));
  await requested("/kelpo/clip/stopped?__slow=3");
  const clip3 = url(SIGNIN, "/clip3");
  await viewer.evaluateRaw(clip3, "window.stop()");
  assert.equal(await scriptReadRaw(viewer, clip3), "", "a sign-in page after a stopped navigation");
  await viewer.evaluateRaw(clip3, `void (location.href = ${JSON.stringify(url(PROD, "/kelpo/clip/empty?__204"))})`);
  await requested("/kelpo/clip/empty?__204");
  // A later request of the page answered: the empty answer has reached the engine before it.
  await viewer.evaluateRaw(clip3, 'fetch("/after-empty").then((r) => r.text()).then(() => true)');
  assert.equal(await viewer.evaluateRaw(clip3, "location.href"), clip3);
  assert.equal(await scriptReadRaw(viewer, clip3), "", "a sign-in page after a navigation answered with no content");

  // Back on a service page: read again without a prompt.
  await signin.evaluate((target) => (location.href = target), url(DEV, "/kelpo/clip/back"));
  const back = await viewer.page(url(DEV, "/kelpo/clip/back"));
  await focus(back);
  await waitFor(async () => (await scriptRead(back)) === secret + secret, { what: "the service page reading again" });
});

test("bad arguments open the picker on the remembered origin, warn without the argument, keep viewer.json", async (t) => {
  const folders = await makeViewerFolders({ server });
  await mkdir(join(folders.config, "app.quarvel.kelpo-viewer"), { recursive: true });
  await writeFile(folders.viewerJson, `{"origin":"https://${DEV}"}`);
  for (const args of [[`https://${PROD}/kelpo/a/\tb`], [`https://user@${PROD}/kelpo/a/b`], [url(PROD, "/kelpo/a/b"), url(PROD, "/kelpo/c/d")], [""]]) {
    const viewer = await startViewerForTest(t, { server, args, folders });
    await viewer.page(url(DEV, "/kelpo"));
    const log = await viewer.logText();
    for (const arg of args) if (arg) assert.ok(!log.includes(arg.trim()), `the log omits ${JSON.stringify(arg)}`);
    assert.equal(await readFile(folders.viewerJson, "utf8"), `{"origin":"https://${DEV}"}`);
    await viewer.stop();
  }
});

test("links: a quarvel-kelpo link opens its page once, and xdg-open reaches the running viewer through the .desktop entry", async (t) => {
  const viewer = await startViewerForTest(t, { server, args: ["quarvel-kelpo://APP.quarvel.example/kelpo/a/b?#"] });
  await viewer.page(url(PROD, "/kelpo/a/b?#"));
  assert.equal(server.pageRequests(PROD).filter((r) => r.path === "/kelpo/a/b?").length, 1, "opened once");
  assert.equal((await viewer.windows()).length, 1);

  // Registered as the link handler the way an install does, then opened by the real xdg-open.
  const apps = join(viewer.folders.data, "applications");
  await mkdir(apps, { recursive: true });
  const entry = (await readFile(join(repoRoot, "viewer/quarvel-kelpo-viewer.desktop"), "utf8")).replace(
    /^Exec=quarvel-kelpo-viewer/m,
    `Exec=${viewerBin}`,
  );
  await writeFile(join(apps, "quarvel-kelpo-viewer.desktop"), entry);
  const env = viewerEnv(viewer.folders, viewer.display, { PATH: process.env.PATH, XDG_DATA_DIRS: `${viewer.folders.data}:/usr/share`, XDG_CURRENT_DESKTOP: "X-Generic" });
  await run("xdg-mime", ["default", "quarvel-kelpo-viewer.desktop", "x-scheme-handler/quarvel-kelpo"], { env });
  await run("xdg-open", ["quarvel-kelpo://app.quarvel.example/kelpo/l/k"], { env, timeout: 30_000 });
  await viewer.page(url(PROD, "/kelpo/l/k"));
  assert.equal(viewer.isRunning(), true);
});
