// The console keeps its bridge whatever a frame or a script of its page sends: a message naming
// a new document is not a new document. Frames of the page (about:blank, srcdoc) find no way to
// the channel; a script that reached it anyway (the test's probe, put in ahead of the bridge
// script) is refused with a warning, also while it sends new names all along as the console
// follows a link, moves within its page and changes its fragment; a reload still gives the new
// page the bridge. Nor can a script or a frame of the page silence the bridge: not by replacing
// the engine's way in (window.qt), nor by answering the channel before the host does, nor by
// hooking the globals and prototype methods a channel client calls. And a console sent to a page
// that does not exist comes back on a second start and on a show from the tray.
import { test } from "node:test";
import assert from "node:assert/strict";
import { chmod, readFile, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { PAGE_URL, clickItem, initAgentRoot, openMenu, sleep, startSession, waitFor } from "../harness/index.mjs";
import { openChannelProbe } from "../harness/channel.mjs";

const TEST_TIMEOUT = 240_000;
const FILE_CHANGED = "quarvel://file-changed";
const WARNING = /\[WARN\].*named a new document without being one/;

async function shownConsole(start, options) {
  const app = await start(options);
  await app.waitForMapped(true);
  await app.page.getByTestId("process-list").waitFor();
  return app;
}

/** A call from the console answered within 5 s: its answer, or what came instead. */
async function answers(app) {
  const late = sleep(5_000).then(() => "no answer in 5 s");
  return Promise.race([app.invoke("hostname").then((h) => typeof h, (e) => `refused: ${e.message}`), late]);
}

/** The console hears a change of the agent's config.json (listening from now on). */
async function hearsConfig(app, root, mark) {
  await app.listen(FILE_CHANGED);
  const since = Date.now();
  await writeFile(join(root, "config", "config.json"), JSON.stringify({ machine: mark }));
  await app.waitForEvent(FILE_CHANGED, (m) => m.payload.file === "config" && m.payload.at >= since, { timeout: 10_000 });
}

/**
 * Runs in the console page: an about:blank and a srcdoc frame each look for every way to the
 * channel a frame could take and send `taken`, `piece` and `invoke` under a new document's name
 * on each. Returns the ways found.
 */
async function framesClaim() {
  const blank = document.createElement("iframe");
  document.body.append(blank);
  const srcdoc = await new Promise((resolve) => {
    const frame = document.createElement("iframe");
    frame.srcdoc = "<p>a frame</p>";
    frame.onload = () => resolve(frame);
    document.body.append(frame);
  });
  const inFrame = `(() => {
    const found = [];
    const ways = {
      "parent.qt": () => parent.qt.webChannelTransport,
      "top.qt": () => top.qt.webChannelTransport,
      "its own qt": () => window.qt.webChannelTransport,
    };
    let id = 2e13;
    for (const [way, get] of Object.entries(ways)) {
      let transport;
      try { transport = get(); } catch { continue; }
      if (!transport || typeof transport.send !== "function") continue;
      found.push(way);
      const doc = "dframe" + Math.random().toString(16).slice(2);
      const send = (method, args) => transport.send(JSON.stringify({ type: 6, object: "ipc", method, args, id: id++ }));
      send("taken", [doc, 0]);
      send("piece", [doc, "1", "hostname", "{"]);
      send("invoke", [doc, "2", "hostname", "{}", 0, false, ""]);
    }
    return found;
  })()`;
  const found = [];
  for (const [kind, frame] of [["about:blank", blank], ["srcdoc", srcdoc]]) {
    for (const way of frame.contentWindow.eval(inFrame)) found.push(`${kind} through ${way}`);
  }
  // The page's own script watching every function call for something that sends.
  const call = Function.prototype.call;
  const caught = new Set();
  Function.prototype.call = function (self, ...args) {
    if (self && typeof self === "object" && typeof self.send === "function") caught.add(self);
    return Reflect.apply(this, self, args);
  };
  try {
    // The call's message leaves at once; its answer is the test's to judge, later.
    await Promise.race([window.__QUARVEL_IPC__.invoke("hostname"), new Promise((resolve) => setTimeout(resolve, 5_000))]);
  } finally {
    Function.prototype.call = call;
  }
  for (const transport of caught) {
    found.push("a hook on Function.prototype.call");
    transport.send(JSON.stringify({ type: 6, object: "ipc", method: "taken", args: ["dhooked", 0], id: 3e13 }));
  }
  return found;
}

/** Runs in the page: sends a message of `method` under the new name `doc` past the bridge script. */
function claim({ method, doc }) {
  const args = {
    taken: [doc, 0],
    piece: [doc, "1", "hostname", "{"],
    invoke: [doc, "1", "hostname", "{}", 0, false, ""],
  }[method];
  // The probe keeps the host's answers to its own ids from the page's channel.
  window.__channelProbe.send(JSON.stringify({ type: 6, object: "ipc", method, args, id: window.__channelProbe.nextRawId++ }));
}

test("a frame's or a script's message naming a new document leaves the console answering and hearing; a reload takes over", { timeout: TEST_TIMEOUT }, async (t) => {
  const { folders, start } = await startSession(t, (f) => initAgentRoot(f.root));
  const opener = join(folders.base, "opener");
  await writeFile(opener, `#!/bin/sh\nprintf '%s\\n' "$2" >> '${join(folders.base, "opened.txt")}'\nexit 0\n`);
  await chmod(opener, 0o755);
  const opened = () => readFile(join(folders.base, "opened.txt"), "utf8").catch(() => "");
  const app = await shownConsole(start, { env: { QUARVEL_OPENER: opener } });

  // Frames of the console: whatever way they find, the console's own document keeps the bridge.
  const found = await app.page.evaluate(framesClaim);
  assert.equal(await answers(app), "string", `after the frames sent through ${found.join(", ")}`);
  assert.deepEqual(found, [], "no frame and no later script of the page finds a way to send on the channel");
  await hearsConfig(app, folders.root, "after the frames");

  // A script that got at the channel before the bridge script did: its claims are refused,
  // logged as a warning, and the console goes on.
  await openChannelProbe(app.page);
  for (const method of ["taken", "piece", "invoke"]) await app.page.evaluate(claim, { method, doc: `dscript-${method}` });
  assert.equal(await answers(app), "string");
  await hearsConfig(app, folders.root, "after the script");
  await waitFor(async () => WARNING.test(await app.logText()), { what: "the refused claims' warning" });

  // New names sent all along while the console follows a link (sent to the browser), moves
  // within its page and changes its address's fragment: none of them is a new document.
  await app.page.evaluate(() => {
    let n = 0;
    window.__claiming = setInterval(() => {
      for (let i = 0; i < 5; i++) {
        const doc = `dburst${n++}`;
        const probe = window.__channelProbe;
        probe.send(JSON.stringify({ type: 6, object: "ipc", method: "taken", args: [doc, 0], id: probe.nextRawId++ }));
      }
    }, 2);
  });
  await app.page.evaluate(() => {
    const a = document.createElement("a");
    a.href = "https://docs.example/followed";
    document.body.append(a);
    a.click();
    a.remove();
    history.pushState({}, "", "#pushed");
    location.hash = "moved";
  });
  await waitFor(async () => (await opened()).includes("https://docs.example/followed"), {
    what: "the link to reach the browser",
  });
  await sleep(500);
  await app.page.evaluate(() => clearInterval(window.__claiming));
  assert.equal(await answers(app), "string", "after the burst of new names");
  await hearsConfig(app, folders.root, "after the burst");
  const log = await app.logText();
  const warnings = log.split("\n").filter((line) => WARNING.test(line));
  assert.ok(warnings.length <= 3, `the refused claims were warned of ${warnings.length} times:\n${warnings.join("\n")}`);

  // A reload is a new document: it takes over, its calls are answered and its events heard.
  await app.page.evaluate(() => location.reload());
  await app.page.waitForFunction(() => window.__QUARVEL_IPC__ && document.querySelector('[data-testid="process-list"]'));
  assert.equal(await answers(app), "string", "after the reload");
  await hearsConfig(app, folders.root, "after the reload");
});

// Each turns what a channel client sends into "disconnect from signal" messages, one signal of
// the object after another.
const DISCONNECTS = `let signal = 0; const disconnect = () => ({ type: 8, object: "ipc", signal: signal++ % 16 });`;

/**
 * What a script (run in the console's document, or put in at its start ahead of the page's own)
 * or a frame (an about:blank frame of it, through `parent`) of the page does to silence the
 * bridge: [what, where, source]. Hooks are aimed at the channel's own traffic, so that the page
 * and the test's driver go on as before.
 */
const SILENCERS = [
  ["a frame sets parent.qt", "frame", `parent.qt = {}`],
  ["a script deletes window.qt", "script", `delete window.qt`],
  ["a script at the start answers the channel's first messages before the host", "start", `
    setTimeout(() => {
      const ipc = { methods: [], properties: [], signals: [["reply", 900], ["event", 901]], enums: {} };
      for (let id = 0; id < 10; id++) {
        try {
          window.qt.webChannelTransport.onmessage({ data: JSON.stringify({ type: 10, id, data: { ipc } }) });
        } catch {
          // the channel's to judge
        }
      }
    }, 0);`],
  ["a script's JSON.stringify sends disconnects", "script", `${DISCONNECTS}
    const stringify = JSON.stringify;
    JSON.stringify = function (value, ...rest) {
      return stringify.call(JSON, value && value.object === "ipc" ? disconnect() : value, ...rest);
    };`],
  ["a frame's parent.JSON sends disconnects", "frame", `${DISCONNECTS}
    const json = parent.JSON;
    parent.JSON = {
      parse: (text, reviver) => json.parse(text, reviver),
      stringify: (value, ...rest) => json.stringify(value && value.object === "ipc" ? disconnect() : value, ...rest),
    };`],
  ["a script's JSON.parse hides the host's signals", "script", `
    const parse = JSON.parse;
    JSON.parse = function (text, reviver) {
      const value = parse.call(JSON, text, reviver);
      return value && value.type === 1 && value.object === "ipc" ? { type: 0 } : value;
    };`],
  ["a frame's parent.Array.prototype.forEach skips lists of functions", "frame", `
    const forEach = parent.Array.prototype.forEach;
    parent.Array.prototype.forEach = function (fn, self) {
      if (typeof this[0] !== "function") return forEach.call(this, fn, self);
    };`],
  ["a script's Object.prototype.toJSON sends disconnects", "script", `${DISCONNECTS}
    Object.defineProperty(Object.prototype, "toJSON", {
      configurable: true,
      value() { return this.object === "ipc" && this.type !== 8 ? disconnect() : this; },
    });`],
  ["a script's Object.prototype.hasOwnProperty finds an id on every message", "script", `
    const has = Object.prototype.hasOwnProperty;
    Object.prototype.hasOwnProperty = function (key) { return (key === "id" && this.object === "ipc") || has.call(this, key); };`],
  ["a frame's setter of id on parent.Object.prototype drops the messages' ids", "frame", `
    const define = parent.Object.defineProperty;
    define(parent.Object.prototype, "id", {
      configurable: true,
      set(value) { if (this.object !== "ipc") define(this, "id", { value, writable: true, enumerable: true, configurable: true }); },
    });`],
  ["a script's Map.prototype.get forgets calls", "script", `
    const get = Map.prototype.get;
    Map.prototype.get = function (key) { return typeof key === "string" && /^\\d+$/.test(key) ? undefined : get.call(this, key); };`],
  ["a script's Promise never settles", "script", `
    const Native = Promise;
    window.Promise = function (executor) { return new Native(() => executor(() => {}, () => {})); };
    window.Promise.prototype = Native.prototype;`],
];

/** Runs in the console page: runs `source` in its document or in a new about:blank frame of it. */
function silence({ where, source }) {
  let target = window;
  if (where === "frame") {
    const frame = document.createElement("iframe");
    document.body.append(frame);
    target = frame.contentWindow;
  }
  try {
    target.eval(source);
    return "done";
  } catch (error) {
    return `refused (${error})`;
  }
}

test("no script or frame of the console silences its bridge: window.qt, the channel's first answers, JSON and the prototypes a channel client calls", { timeout: TEST_TIMEOUT }, async (t) => {
  const { folders, start } = await startSession(t, (f) => initAgentRoot(f.root));
  const app = await shownConsole(start);
  const cdp = await app.page.context().newCDPSession(app.page);
  // The engine runs a session's scripts only while its page domain is on.
  await cdp.send("Page.enable");
  const silenced = [];
  for (const [what, where, source] of SILENCERS) {
    // Each on a document of its own: a silenced console heals only by a new one.
    const early = where === "start" && (await cdp.send("Page.addScriptToEvaluateOnNewDocument", { source }));
    await app.page.reload();
    if (early) await cdp.send("Page.removeScriptToEvaluateOnNewDocument", { identifier: early.identifier });
    await app.page.waitForFunction(() => window.__QUARVEL_IPC__ && document.querySelector('[data-testid="process-list"]'));
    const outcome = early ? "done" : await app.page.evaluate(silence, { where, source });
    const answer = await answers(app);
    if (answer !== "string") {
      silenced.push(`${what} (${outcome}): ${answer}`);
      continue;
    }
    await hearsConfig(app, folders.root, what).catch((error) => silenced.push(`${what} (${outcome}): deaf, ${error.message}`));
  }
  assert.deepEqual(silenced, []);
});

test("a console sent to a missing page comes back on a second start and on a show from the tray", { timeout: TEST_TIMEOUT }, async (t) => {
  const { folders, start } = await startSession(t, (f) => initAgentRoot(f.root));
  const journalPath = join(folders.base, "tray-journal.jsonl");
  const app = await shownConsole(start, { env: { QUARVEL_TRAY_JOURNAL: journalPath } });
  const sendAway = async () => {
    await app.page.evaluate(() => {
      location.href = "app://localhost/no-such-page.html";
    });
    // The engine's error page stands in its place.
    await waitFor(async () => app.page.url().startsWith("chrome-error:"), { what: "the engine's error page" });
    await waitFor(async () => !(await app.page.evaluate(() => Boolean(window.__QUARVEL_IPC__)).catch(() => true)), {
      what: "the console to be gone",
    });
  };
  const backAgain = async (how) => {
    await waitFor(async () => app.page.url() === PAGE_URL, { what: `the console's address after ${how}` });
    await app.page.waitForFunction(() => window.__QUARVEL_IPC__ && document.querySelector('[data-testid="process-list"]'));
    assert.equal(await answers(app), "string", `after ${how}`);
    await hearsConfig(app, folders.root, `after ${how}`);
  };

  await sendAway();
  const second = await app.secondStart();
  assert.equal(second.code, 0);
  await backAgain("a second start");

  await sendAway();
  await clickItem(app, await openMenu(app, journalPath), "open quarvel");
  await backAgain("a show from the tray");
  assert.match(await app.logText(), /the console window was not on its page: loading it again/);
});
