// A look at the page's web channel from inside the page: what its bridge script sends to the
// host and what the host sends back, and messages sent past the script, as another script of
// the page could. Nothing here knows the script's message layout: a call's id is the message's
// argument made of digits only, its argument text the message's longest one.

/**
 * Runs in the page as a script of the document's creation, before the bridge script (which
 * keeps the transport to itself and leaves the page no way to send on it): wraps the channel's
 * transport once and keeps `window.__channelProbe`. See openChannelProbe.
 */
export function channelProbe() {
  // Ids of the messages sent past the script, far above any the channel gives.
  const RAW_IDS = 1e13;
  if (window.__channelProbe) return;
  const transport = window.qt && window.qt.webChannelTransport;
  if (!transport || typeof transport.send !== "function") return;
  const probe = { lastId: 0, invoked: new Set(), templates: {}, received: [], nextRawId: RAW_IDS };
  const idIndex = (args) => args.findIndex((a) => typeof a === "string" && /^\d{1,16}$/.test(a));
  const longestIndex = (args) => {
    let at = -1;
    args.forEach((a, i) => {
      if (typeof a === "string" && (at < 0 || a.length > args[at].length)) at = i;
    });
    return at;
  };
  const send = transport.send;
  probe.send = (data) => send.call(transport, data);
  transport.send = function (data) {
    try {
      const message = JSON.parse(data);
      if (message.type === 6 && message.object === "ipc" && Array.isArray(message.args)) {
        const at = idIndex(message.args);
        if (at >= 0) probe.lastId = Math.max(probe.lastId, Number(message.args[at]));
        if (at >= 0 && message.method === "invoke") probe.invoked.add(Number(message.args[at]));
        // One message of each method as it went out, to send others like it.
        probe.templates[message.method] ??= { message, idAt: at, textAt: longestIndex(message.args) };
      }
    } catch {
      // not a message of the channel's own
    }
    return send.call(this, data);
  };
  // What the host sent that names a JSON write's report (its answer to a write).
  const wrap = (handler) =>
    function (message) {
      const data = typeof message?.data === "string" ? message.data : "";
      if (data.includes("waitedMs")) probe.received.push(data.slice(0, 500));
      if (data.length < 200) {
        try {
          const response = JSON.parse(data);
          if (response.type === 10 && response.id >= RAW_IDS) return undefined;
        } catch {
          // not JSON: the channel's own to judge
        }
      }
      return handler.call(this, message);
    };
  if (typeof transport.onmessage === "function") {
    transport.onmessage = wrap(transport.onmessage);
  } else {
    let handler;
    Object.defineProperty(transport, "onmessage", {
      configurable: true,
      get: () => handler,
      set: (fn) => (handler = typeof fn === "function" ? wrap(fn) : fn),
    });
  }
  window.__channelProbe = probe;
}

/**
 * Runs in the page: sends `count` messages like the template of `method` (one the script sent
 * before), the call id replaced by `id(i)` and the argument text by `text(i)`. Pauses every 20
 * so that the page stays live.
 */
export async function sendLike({ method, count, id, text }) {
  const probe = window.__channelProbe;
  const template = probe.templates[method];
  if (!probe.nextRawId) throw new Error("no channel probe in the page");
  if (!template) throw new Error(`no ${method} message was sent yet`);
  const make = (source) => new Function("i", `return ${source};`);
  const idOf = make(id);
  const textOf = make(text);
  for (let i = 0; i < count; i++) {
    const args = template.message.args.slice();
    if (template.idAt >= 0) args[template.idAt] = idOf(i);
    if (template.textAt >= 0 && template.textAt !== template.idAt) args[template.textAt] = textOf(i);
    // The channel takes a method call only with an id; the probe keeps the host's response to
    // it from the page's channel, which waits for none.
    const message = { ...template.message, args, id: probe.nextRawId++ };
    probe.send(JSON.stringify(message));
    if (i % 20 === 19) await new Promise((resolve) => setTimeout(resolve, 0));
  }
}

/**
 * Puts the probe into every new document of `page` (through the DevTools protocol, ahead of
 * the page's own scripts) and loads the page again, so that the probe is there from its first
 * moment. Returns the DevTools session.
 */
export async function openChannelProbe(page) {
  const cdp = await page.context().newCDPSession(page);
  // The engine runs a session's scripts only while its page domain is on.
  await cdp.send("Page.enable");
  await cdp.send("Page.addScriptToEvaluateOnNewDocument", { source: `(${channelProbe})();` });
  await page.reload();
  await page.waitForFunction(() => window.__QUARVEL_IPC__ && window.__channelProbe);
  return cdp;
}
