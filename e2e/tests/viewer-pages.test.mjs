// A viewer window and the page a person works in. A session asked for again keeps the page it
// shows, also one opened through /app-link, and is loaded again only once its window went to
// another path; a load the window asks for that brings no page fails visibly, whatever the page
// before it does with its own address meanwhile; and the loads the viewer makes by itself (a page
// taken back from about:blank, a page loaded again after its render process ended) leave a
// window that moves by its bar and loads again, as any other.
import { test } from "node:test";
import assert from "node:assert/strict";
import { waitFor } from "../harness/index.mjs";
import { httpsServerForTests } from "../harness/https-server.mjs";
import { renderProcesses } from "../harness/processes.mjs";
import { clickInPage, newWindow, pageLoaded, stackingOrder, startViewerForTest, typeInPage } from "../harness/viewer.mjs";
import { clickButton, dragByBar, errorBar, waitForBar, windowNow } from "../harness/viewer-bar.mjs";

const PROD = "app.quarvel.example";
const url = (path) => `https://${PROD}${path}`;
const SIGN_OUT = "https://signout.other.example/bye?from=expired";
const SIGNIN_HOST = "accounts.signin.example";
// The longest a load runs before its window offers to load it again, and a margin for a busy machine.
const BOUND_WAIT = 60_000;
// How long after its request a load answered LATE_MS later may take to show the bar, on a busy machine.
const ANSWER_BOUND = 15_000;
// How long the service takes to answer the sessions a moving picker hands main to.
const LATE_MS = 2_000;

// A picker that moves its address within itself every 100 to 300 ms, by each kind of move.
const PICKER_MOVES = {
  still: "",
  replace: 'history.replaceState(null, "", start + "&f=n" + n);',
  push: 'history.pushState(null, "", start + "&step=" + n);',
  hash: 'location.hash = "f" + n;',
};
const pickerHtml = (move) => `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>sessions</title>
<style>html, body { margin: 0; height: 100%; background: #0b1a2b; color: #f4f7fb; font: 16px sans-serif; }</style></head>
<body><p>sessions</p><script>
  const start = location.pathname + location.search;
  window.__moves = 0;
  (function step() {
    setTimeout(() => { const n = ++window.__moves; ${PICKER_MOVES[move]} step(); }, 100 + Math.random() * 200);
  })();
</script></body></html>`;
const pickerUrl = (move, n) => url(`/kelpo?move=${move}&case=${n}`);

// How the service answers, LATE_MS after the request, the sessions /kelpo/mv/<case>--<failure>.
const LATE_FAILURES = {
  "sign-out": (res) => res.writeHead(302, { location: SIGN_OUT }).end(),
  "no-content": (res) => res.writeHead(204).end(),
  // Headers never sent.
  stall: null,
};
// The warning each of them leaves in the log.
const FAILED = {
  "sign-out": {
    pattern: /a page could not be loaded: it was sent on to https:\/\/signout\.other\.example, which the viewer does not show/,
    text: "a page could not be loaded: it was sent on to https://signout.other.example, which the viewer does not show",
  },
  "no-content": { pattern: /a page could not be loaded: /, text: "a page could not be loaded: …" },
  stall: { pattern: /a page could not be loaded: it did not load within 20 s/, text: "a page could not be loaded: it did not load within 20 s" },
};

// Paths of sessions that expired, and how the service answers each: sent to its sign-out host,
// with no content, or with a download.
const expired = new Map();
const EXPIRED_ANSWERS = {
  "sign-out": (res) => res.writeHead(302, { location: SIGN_OUT }).end(),
  "no-content": (res) => res.writeHead(204).end(),
  download: (res) =>
    res.writeHead(200, { "content-type": "application/octet-stream", "content-disposition": 'attachment; filename="session.bin"' }).end("bytes"),
};
const held = new Set();

// A page whose own classic scripts use the global name qt, as a service's or a sign-in page's may:
// a function declaration, a var, and a strict assignment. Each notes that it ran as written.
const QT_PAGE_PATHS = new Set(["/kelpo/qt/main", "/qt-login"]);
const qtPageHtml = `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>own qt</title></head>
<body><p>a page with its own qt</p>
<script>window.__ran = [];</script>
<script>function qt() { return "the page's own"; } window.__ran.push(qt() === "the page's own" ? "function" : "function: not its own");</script>
<script>var qt = { x: 1 }; window.__ran.push(qt.x === 1 ? "var" : "var: ignored");</script>
<script>"use strict"; qt = { y: 2 }; window.__ran.push(qt.y === 2 ? "strict" : "strict: not its own");</script>
</body></html>`;

function handle(req, res, host, path) {
  if ((host === PROD || host === SIGNIN_HOST) && QT_PAGE_PATHS.has(path)) {
    res.writeHead(200, { "content-type": "text/html; charset=utf-8", "cache-control": "no-store" }).end(qtPageHtml);
    return true;
  }
  if (host !== PROD) return false;
  const [bare, query = ""] = path.split("?");
  if (expired.has(bare)) {
    EXPIRED_ANSWERS[expired.get(bare)](res);
    return true;
  }
  const move = bare === "/kelpo" ? new URLSearchParams(query).get("move") : null;
  if (Object.hasOwn(PICKER_MOVES, move ?? "")) {
    res.writeHead(200, { "content-type": "text/html; charset=utf-8", "cache-control": "no-store" }).end(pickerHtml(move));
    return true;
  }
  const failure = /^\/kelpo\/mv\/[a-z0-9-]+--([a-z-]+)$/.exec(bare)?.[1];
  if (Object.hasOwn(LATE_FAILURES, failure ?? "")) {
    held.add(res);
    res.on("close", () => held.delete(res));
    const answer = LATE_FAILURES[failure];
    if (answer) {
      const timer = setTimeout(() => answer(res), LATE_MS);
      res.on("close", () => clearTimeout(timer));
    }
    return true;
  }
  return false;
}

const server = httpsServerForTests({ handle, held });

/** The service's requests whose path satisfies `accept`, in arrival order. */
const pathsAsked = (accept) => server.pageRequests(PROD).map((r) => r.path).filter(accept);
const asked = (path) => pathsAsked((p) => p === path).length;
const reached = (path, more = 0, options = {}) =>
  waitFor(() => asked(path) > more, { what: `a request for ${path} (beyond ${more})`, ...options });

const logTail = async (viewer) => `the viewer's log:\n${(await viewer.logText()).slice(-2500)}`;
const linesMatching = (text, pattern) => text.split("\n").filter((line) => pattern.test(line)).length;

test("a session opened through /app-link keeps what a person typed when asked for again, directly, through /app-link and by a click in main; once its page went elsewhere it is loaded again", async (t) => {
  const mainUrl = url("/kelpo/al/main");
  const session = url("/kelpo/al/s1");
  const appLink = url("/app-link?next=%2Fkelpo%2Fal%2Fs1");
  const viewer = await startViewerForTest(t, { server, args: [mainUrl] });
  const [main] = await viewer.waitForWindows(1);
  await pageLoaded(viewer, mainUrl);
  await viewer.evaluateRaw(
    mainUrl,
    `(() => { const a = document.createElement("a"); a.id = "s1"; a.href = ${JSON.stringify(session)}; a.target = "_blank"; a.textContent = "the session"; a.style = "display:block;padding:8px"; document.getElementById("content").append(a); return true; })()`,
  );

  // The hand-over builds the session's window on /app-link; the service sends it on to the session.
  assert.equal((await viewer.laterStart([appLink])).code, 0);
  const win = await newWindow(viewer, [main.id]);
  await pageLoaded(viewer, session);
  assert.match(await viewer.logText(), /new kelpo window kelpo-al\/s1$/m);
  assert.deepEqual(pathsAsked((p) => p.startsWith("/app-link") || p.startsWith("/kelpo/al/s1")), ["/app-link?next=%2Fkelpo%2Fal%2Fs1", "/kelpo/al/s1"]);

  // A person types into the session page.
  await viewer.evaluateRaw(
    session,
    `(() => { const input = document.createElement("input"); input.id = "note"; input.style = "font-size:20px;width:400px"; document.getElementById("content").prepend(input); return true; })()`,
  );
  const typed = "half of a reply";
  await typeInPage(viewer, win, session, "#note", typed);
  await waitFor(() => viewer.evaluateRaw(session, `document.getElementById("note").value === ${JSON.stringify(typed)}`), {
    what: "the typed text in the session page",
  });

  const order = () => stackingOrder(viewer, [main.id, win.id]);
  const sessionAsks = () => pathsAsked((p) => p.startsWith("/app-link") || p === "/kelpo/al/s1" || p.startsWith("/kelpo/al/s1?"));
  const asks = [
    ["directly", async () => assert.equal((await viewer.laterStart([session])).code, 0)],
    ["through /app-link", async () => assert.equal((await viewer.laterStart([appLink])).code, 0)],
    ["by a person's click on its link in main", () => clickInPage(viewer, mainUrl, "#s1")],
  ];
  for (const [index, [how, ask]] of asks.entries()) {
    // Main on top first, so that the session window's raise shows.
    assert.equal((await viewer.laterStart([])).code, 0);
    await waitFor(async () => (await order())[0] === main.id, { what: "main raised over the session window" });
    const before = sessionAsks().length;
    await ask();
    await waitFor(async () => (await order())[0] === win.id, { what: `the session window raised when asked for ${how}` });
    // A round trip of the session page: what the viewer asked of the network before it raised
    // the window has reached the server by then.
    const bound = `/__bound/${index}`;
    await waitFor(() => viewer.evaluateRaw(session, `fetch(${JSON.stringify(bound)}).then((r) => r.ok)`), {
      what: "a round trip of the session page",
    });
    await waitFor(() => pathsAsked((p) => p === bound).length > 0, { what: `the request ${bound}` });
    const windows = (await viewer.windows()).map((w) => w.id).sort();
    const again = sessionAsks().slice(before);
    const kept = await viewer.evaluateRaw(session, `document.getElementById("note")?.value ?? null`).catch((error) => `(unread: ${error.message})`);
    const wrong = [];
    if (windows.join() !== [main.id, win.id].sort().join()) wrong.push(`the viewer's windows are ${windows.join(", ")}`);
    if (again.length > 0) wrong.push(`the session's window was loaded again: the server saw ${again.join(", ")}`);
    if (kept !== typed) wrong.push(`the text the person typed reads ${JSON.stringify(kept)}`);
    assert.deepEqual(wrong, [], `asked for again ${how}: ${wrong.join("; ")}`);
  }

  // The page goes to another path by itself: asked for again, its window loads the session.
  const elsewhere = url("/kelpo/al/s1/elsewhere");
  await viewer.evaluateRaw(session, `void (location.href = ${JSON.stringify(elsewhere)})`);
  await pageLoaded(viewer, elsewhere);
  assert.equal((await viewer.laterStart([])).code, 0);
  await waitFor(async () => (await order())[0] === main.id, { what: "main raised over the session window" });
  const before = asked("/kelpo/al/s1");
  assert.equal((await viewer.laterStart([session])).code, 0);
  await reached("/kelpo/al/s1", before).catch(async (error) => {
    throw new Error(`the session window on another path was not loaded again: ${error.message}; ${await logTail(viewer)}`);
  });
  await pageLoaded(viewer, session);
  await waitFor(async () => (await order())[0] === win.id, { what: "the session window raised" });
  assert.deepEqual((await viewer.windows()).map((w) => w.id).sort(), [main.id, win.id].sort());
});

test("a session handed to main fails visibly whatever the picker before it does with its address: the bar moves main, the warning is logged, and the session asked for again reaches the server", async (t) => {
  const viewer = await startViewerForTest(t, { server, args: [pickerUrl("still", 1)] });
  let [main] = await viewer.waitForWindows(1);
  let n = 0;
  // Each case on a fresh picker: a hand-over of a page of no session navigates main.
  for (const failure of Object.keys(LATE_FAILURES)) {
    for (const move of Object.keys(PICKER_MOVES)) {
      n += 1;
      const picker = pickerUrl(move, n);
      const first = n === 1;
      const kind = move === "still" ? "a picker that keeps still (the control)" : `a picker that moves by ${move}`;
      await t.test(`${kind}, the session answered by ${failure}`, async () => {
        if (!first) assert.equal((await viewer.laterStart([picker])).code, 0, "the hand-over of the picker");
        await waitFor(() => viewer.evaluateRaw((u) => u.startsWith(picker), "window.__moves >= 3"), {
          what: `the picker ${picker} loaded and under way`,
        });
        await waitFor(async () => (await errorBar(viewer.display, (await windowNow(viewer, main.id)) ?? main)) === null, {
          what: "main without a bar over the picker",
        }).catch(async (error) => {
          throw new Error(`${error.message}; ${await logTail(viewer)}`);
        });
        const warnings = linesMatching(await viewer.logText(), FAILED[failure].pattern);
        const path = `/kelpo/mv/c${n}-${move}--${failure}`;
        assert.equal((await viewer.laterStart([url(path)])).code, 0, "the hand-over of the session");
        await reached(path);

        const wrong = [];
        const bound = failure === "stall" ? BOUND_WAIT : ANSWER_BOUND;
        const bar = await waitForBar(viewer, main, { timeout: bound }).catch(() => null);
        if (!bar) wrong.push(`no bar on main within ${bound / 1000} s of the request`);
        else {
          const step = n % 2 ? 40 : -40;
          main = await dragByBar(viewer, main, { dx: step, dy: step }).catch((error) => {
            wrong.push(`main did not move by its bar (${error.message})`);
            return main;
          });
        }
        const warned = await waitFor(async () => linesMatching(await viewer.logText(), FAILED[failure].pattern) > warnings, {
          timeout: bar ? 5_000 : 1_000,
        }).catch(() => false);
        if (!warned) wrong.push(`no warning "${FAILED[failure].text}" in the log`);
        const before = asked(path);
        assert.equal((await viewer.laterStart([url(path)])).code, 0, "the second hand-over of the session");
        const again = await reached(path, before, { timeout: 10_000 }).catch(() => false);
        if (!again) wrong.push("the session asked for again sent no request to the server (main was only raised)");
        assert.deepEqual(wrong, [], `${wrong.join("; ")}; ${await logTail(viewer)}`);
      });
    }
  }
});

test("a service page's and a sign-in page's own scripts that use the name qt run as written in a viewer window, and a page that leaves qt alone still reaches the viewer", async (t) => {
  const pageUrl = url("/kelpo/qt/main");
  const signIn = `https://${SIGNIN_HOST}/qt-login`;
  const viewer = await startViewerForTest(t, { server, args: [pageUrl] });
  await viewer.waitForWindows(1);
  const ran = ["function", "var", "strict"];
  await pageLoaded(viewer, pageUrl);
  assert.deepEqual(await viewer.evaluateRaw(pageUrl, "window.__ran"), ran, "the service page's scripts");
  await viewer.evaluateRaw(pageUrl, `void (location.href = ${JSON.stringify(signIn)})`);
  await pageLoaded(viewer, signIn);
  assert.deepEqual(await viewer.evaluateRaw(signIn, "window.__ran"), ran, "the sign-in page's scripts");
  // The window's own page, back from sign-in, speaks to the viewer as before.
  const plain = url("/kelpo/qt/plain");
  await viewer.evaluateRaw(signIn, `void (location.href = ${JSON.stringify(plain)})`);
  await pageLoaded(viewer, plain);
  assert.equal(await viewer.evaluateRaw(plain, 'window.__QUARVEL_IPC__.invoke("plugin:window|is_maximized").then((v) => v === false)'), true);
});

// The cause each answer leaves in the log when a page is taken back to it.
const TAKEN_BACK = {
  "sign-out": FAILED["sign-out"].pattern,
  "no-content": /a page could not be loaded: its load ended without a page/,
  download: /a page could not be loaded: its load ended without a page/,
};

test("an expired session's page that leaves for about:blank: the viewer's way back to its address brings no page (sent to a refused host, no content, a download), the window soon shows the bar with the true cause, moves by it, and Try again reaches the server", async (t) => {
  for (const answer of Object.keys(EXPIRED_ANSWERS)) {
    await t.test(answer, async (st) => {
      const path = `/kelpo/bk/${answer}`;
      const session = url(path);
      const viewer = await startViewerForTest(st, { server, args: [url(`/kelpo/bk/main-${answer}`)] });
      const [main] = await viewer.waitForWindows(1);
      assert.equal((await viewer.laterStart([session])).code, 0);
      const win = await newWindow(viewer, [main.id]);
      await pageLoaded(viewer, session);

      // The session expires; its page leaves for about:blank, and the viewer takes it back.
      expired.set(path, answer);
      const before = asked(path);
      const logBefore = (await viewer.logText()).length;
      await viewer.evaluateRaw(session, 'void (location.href = "about:blank")');
      await reached(path, before);
      await waitForBar(viewer, win, { timeout: ANSWER_BOUND }).catch(async (error) => {
        await viewer.screenCapture(`viewer-expired-about-blank-${answer}.png`);
        throw new Error(`no bar on the window whose way back to ${session} was answered by ${answer}: ${error.message}; ${await logTail(viewer)}`);
      });
      const told = (await viewer.logText()).slice(logBefore);
      assert.match(told, TAKEN_BACK[answer]);
      assert.doesNotMatch(told, /did not load within/);
      const moved = await dragByBar(viewer, win);
      const tries = asked(path);
      await clickButton(viewer, await waitForBar(viewer, moved), 0);
      await reached(path, tries);
      // Answered the same way again: the bar stays.
      await waitForBar(viewer, moved);
      assert.equal(server.pageRequests("signout.other.example").length, 0);
    });
  }
});

test("a window whose render process keeps ending after its page finished shows the bar while it waits to load the page again, moves by it, and the page comes back with no bar over it", async (t) => {
  const pageUrl = url("/kelpo/rk/main");
  const viewer = await startViewerForTest(t, { server, args: [pageUrl] });
  const [win] = await viewer.waitForWindows(1);
  const loads = () => server.reports.filter((r) => r.kind === "load" && r.href === pageUrl).length;
  const kill = async () => {
    const renderers = await waitFor(async () => {
      const list = await renderProcesses(viewer.pid);
      return list.length > 0 ? list : null;
    }, { what: "the window's render process" });
    for (const pid of renderers) {
      try {
        process.kill(pid, "SIGKILL");
      } catch {
        // ended meanwhile
      }
    }
  };
  await pageLoaded(viewer, pageUrl);
  // Ended right after each load: loaded again at once, then in 1 s, 2 s and 4 s.
  for (let ended = 1; ended <= 4; ended += 1) {
    await kill();
    await waitFor(() => loads() === ended + 1, { what: `the page after the render process ended ${ended} time(s)` });
    await pageLoaded(viewer, pageUrl);
  }
  // The fifth end in a row: the page is loaded again in 8 s, the next time in 16 s, and so on.
  // The bar shows all the while; a page back before the drag is done tries the next, longer wait.
  let moved = null;
  let back;
  for (let round = 1, wait = 8_000; ; round += 1, wait *= 2) {
    back = loads();
    await kill();
    await waitForBar(viewer, win, { timeout: wait - 2_000 }).catch(async (error) => {
      throw new Error(
        `no bar while the window waited ${wait / 1000} s to load its page again after its render process ended ${4 + round} times in a row: ${error.message}; ${await logTail(viewer)}`,
      );
    });
    assert.equal(loads(), back, "the bar came only once the page was back");
    moved = await dragByBar(viewer, win).catch((error) => {
      if (loads() === back) throw error;
      return null;
    });
    if (moved && loads() === back) break;
    assert.ok(round < 3, `the page came back before its window was dragged by the bar ${round} times: the machine was too busy`);
    await waitFor(() => loads() > back, { what: "the page back after the wait", timeout: wait + 30_000 });
    await pageLoaded(viewer, pageUrl);
  }
  await waitFor(() => loads() > back, { what: "the page back after the wait" });
  await pageLoaded(viewer, pageUrl);
  await waitFor(async () => (await errorBar(viewer.display, (await windowNow(viewer, moved.id)) ?? moved)) === null, {
    what: "no bar over the page that came back",
    timeout: 10_000,
  });
});
