// The console page over a bare DevTools connection. Playwright's page session turns on focus
// emulation, which makes the engine treat the page as captured and keeps it visible whatever
// the window does; tests of the page's visibility read it through this connection instead.
import { createRequire } from "node:module";
import { PAGE_URL } from "./desktop.mjs";

const { ws: WebSocket } = createRequire(import.meta.url)("playwright-core/lib/utilsBundle");

/**
 * Opens a bare session on a page of the program listening on `port`: the console page, or the
 * page whose URL is `accept` (a string) or satisfies it (a function).
 */
export async function openRawPage(port, accept = PAGE_URL) {
  const test = typeof accept === "string" ? (url) => url === accept : accept;
  const targets = await (await fetch(`http://127.0.0.1:${port}/json/list`)).json();
  const target = targets.find((t) => t.type === "page" && test(t.url));
  if (!target) throw new Error(`no page ${accept} on port ${port}`);
  const socket = new WebSocket(target.webSocketDebuggerUrl, { perMessageDeflate: false });
  await new Promise((resolve, reject) => {
    socket.once("open", resolve);
    socket.once("error", reject);
  });
  let nextId = 1;
  const pending = new Map();
  socket.on("message", (data) => {
    const message = JSON.parse(String(data));
    const waiter = pending.get(message.id);
    if (!waiter) return;
    pending.delete(message.id);
    if (message.error) waiter.reject(new Error(message.error.message));
    else waiter.resolve(message.result);
  });
  socket.on("close", () => {
    for (const waiter of pending.values()) waiter.reject(new Error("the page connection closed"));
    pending.clear();
  });
  const send = (method, params = {}) =>
    new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject });
      socket.send(JSON.stringify({ id, method, params }));
    });

  /** Runs the script `expression` in the page (awaiting a promise) and returns its JSON value. */
  const evaluateExpression = async (expression) => {
    const result = await send("Runtime.evaluate", { expression, awaitPromise: true, returnByValue: true });
    if (result.exceptionDetails)
      throw new Error(`page script failed: ${result.exceptionDetails.exception?.description ?? result.exceptionDetails.text}`);
    return result.result.value;
  };

  return {
    /** Runs `fn(arg)` in the page (awaiting a returned promise) and returns its JSON value. */
    evaluate: (fn, arg) => evaluateExpression(`(${fn})(${JSON.stringify(arg ?? null)})`),
    evaluateExpression,
    /** Sends one DevTools command to the page; resolves its result. */
    send,
    close: () => socket.close(),
  };
}

/**
 * Ends the Playwright connection of a started program (its page sessions go, and with them the
 * focus emulation) and opens a bare session on its page instead.
 */
export async function detachToRawPage(app) {
  const browser = app.browser;
  app.browser = null;
  app.page = null;
  if (browser) await browser.close();
  return openRawPage(app.port);
}
