import { test } from "node:test";
import { initAgentRoot, startSession, sleep } from "../harness/index.mjs";
test("scratch", { timeout: 120000 }, async (t) => {
  const { folders, start } = await startSession(t, (f) => initAgentRoot(f.root));
  const app = await start();
  await app.page.getByTestId("process-list").waitFor();
  const cdp = await app.page.context().newCDPSession(app.page);
  await cdp.send("Page.enable");
  await cdp.send("Page.addScriptToEvaluateOnNewDocument", { source: `window.__early = { qt: typeof window.qt, t: typeof (window.qt && window.qt.webChannelTransport), send: typeof (window.qt && window.qt.webChannelTransport && window.qt.webChannelTransport.send), ipc: typeof window.__QUARVEL_IPC__ };` });
  await app.page.reload();
  await sleep(2000);
  t.diagnostic(JSON.stringify(await app.page.evaluate(() => [window.__early, typeof window.__QUARVEL_IPC__, typeof window.qt, Object.getOwnPropertyNames(window.qt || {}), typeof window.qt?.webChannelTransport?.onmessage])));
  t.diagnostic("answer " + JSON.stringify(await Promise.race([app.invoke("hostname"), sleep(3000).then(() => "none")])));
  await app.page.evaluate(() => { location.href = "app://localhost/no-such-page.html"; });
  await sleep(3000);
  t.diagnostic("url after missing: " + app.page.url() + " " + JSON.stringify(await app.page.evaluate(() => [location.href, typeof window.__QUARVEL_IPC__]).catch((e) => String(e))));
  t.diagnostic((await app.logText()).split("\n").filter((l) => /WARN|ERROR|could not be loaded|no-such/.test(l)).join("\n"));
});
