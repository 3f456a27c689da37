// A local HTTPS server on 127.0.0.1 that answers for any host: the service's pages, the sign-in
// pages, any other site; `/app-link?next=/…` sends the browser on to that path, as the service
// does. The engines under test reach it for every https:// address through their host-resolver
// rules (viewer.mjs `engineFlags`), so it needs no fixed port. Its certificate is made by openssl
// at start. It journals every request and what the pages report (POST /__report), so a test sees
// what reached the network.
import { execFile } from "node:child_process";
import { after, before } from "node:test";
import { mkdtemp, readFile, rm } from "node:fs/promises";
import { createServer } from "node:https";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";
import { waitFor } from "./wait.mjs";

const run = promisify(execFile);

/**
 * The page every path serves: a drag region, a place for test content, and reports of its
 * load, of `quarvel:close`, and of whatever a test posts through `window.__report(kind, data)`.
 */
function pageHtml(title) {
  return `<!doctype html>
<html lang="en">
<head><meta charset="utf-8"><title>${title}</title>
<style>
  html, body { margin: 0; height: 100%; background: #0b1a2b; color: #f4f7fb; font: 16px system-ui, sans-serif; }
  header { height: 40px; background: #12355b; display: flex; align-items: center; padding: 0 12px; }
  main { padding: 16px; }
</style></head>
<body>
<header id="drag" data-drag-region>${title}</header>
<main><p id="where"></p><div id="content"></div></main>
<script>
  document.getElementById("where").textContent = location.href;
  window.__report = function (kind, data) {
    const body = JSON.stringify({ kind, href: location.href, data: data === undefined ? null : data });
    try { navigator.sendBeacon("/__report", new Blob([body], { type: "text/plain" })); } catch (e) {}
  };
  window.addEventListener("quarvel:close", function (event) {
    window.__closeEvents = (window.__closeEvents || 0) + 1;
    window.__report("close", { type: event.type, cancelable: event.cancelable });
  });
  window.__report("load", { userAgent: navigator.userAgent, top: window === window.top });
</script>
</body></html>`;
}

/**
 * Where the service sends `/app-link?next=/…`: the path the first `next` names, on the same host
 * (bytes a header may not carry percent-encoded); null for any other address.
 */
function appLinkTarget(host, path) {
  const at = path.indexOf("?");
  if (at === -1 || path.slice(0, at) !== "/app-link") return null;
  const next = new URLSearchParams(path.slice(at + 1)).get("next");
  if (!next?.startsWith("/")) return null;
  const encoded = [...Buffer.from(next)]
    .map((b) => (b > 0x20 && b < 0x7f ? String.fromCharCode(b) : `%${b.toString(16).toUpperCase().padStart(2, "0")}`))
    .join("");
  return `https://${host}${encoded}`;
}

/**
 * Starts the server on `port` (default: one the system picks free). `handle(req, res, host, path)`,
 * when given, sees each page request first and returns true for one it answered itself. Returns { port, requests,
 * reports, url(host, path), pageRequests(host), waitForReport(accept), stop() }. `requests` holds
 * { method, host, path, userAgent } in arrival order; `reports` the pages' reports
 * { kind, href, data, host }.
 */
export async function startHttpsServer({ port = 0, handle } = {}) {
  const dir = await mkdtemp(join(tmpdir(), "quarvel-https-"));
  const keyFile = join(dir, "key.pem");
  const certFile = join(dir, "cert.pem");
  await run("openssl", [
    "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=quarvel-e2e",
    "-keyout", keyFile, "-out", certFile,
  ]);
  const requests = [];
  const reports = [];
  const server = createServer({ key: await readFile(keyFile), cert: await readFile(certFile) }, (req, res) => {
    const host = (req.headers.host ?? "").toLowerCase();
    const path = req.url ?? "/";
    requests.push({ method: req.method, host, path, userAgent: req.headers["user-agent"] ?? "" });
    if (req.method === "POST" && path === "/__report") {
      let body = "";
      req.on("data", (chunk) => (body += chunk));
      req.on("end", () => {
        try {
          reports.push({ ...JSON.parse(body), host });
        } catch {
          reports.push({ kind: "unreadable", body, host });
        }
        res.writeHead(204).end();
      });
      return;
    }
    if (handle?.(req, res, host, path)) return;
    if (path === "/favicon.ico") {
      res.writeHead(404).end();
      return;
    }
    const linked = appLinkTarget(host, path);
    if (linked !== null) {
      res.writeHead(302, { location: linked, "cache-control": "no-store" }).end();
      return;
    }
    // A query naming __204 is answered with no content; one naming __slow is
    // answered after four seconds (a navigation that stays under way).
    const query = path.includes("?") ? path.slice(path.indexOf("?")) : "";
    if (query.includes("__204")) {
      res.writeHead(204).end();
      return;
    }
    const title = `${host}${path.split("?")[0]}`;
    if (query.includes("__slow")) {
      const timer = setTimeout(() => {
        res.writeHead(200, { "content-type": "text/html; charset=utf-8", "cache-control": "no-store" });
        res.end(pageHtml(title));
      }, 4000);
      res.on("close", () => clearTimeout(timer));
      return;
    }
    res.writeHead(200, { "content-type": "text/html; charset=utf-8", "cache-control": "no-store" });
    res.end(pageHtml(title));
  });
  try {
    await new Promise((resolve, reject) => {
      server.once("error", reject);
      server.listen(port, "127.0.0.1", resolve);
    });
  } catch (error) {
    await rm(dir, { recursive: true, force: true });
    if (error.code !== "EADDRINUSE") throw error;
    throw new Error(
      `port ${port} on 127.0.0.1 is in use — is another end-to-end run going? ` +
        "Leave the port to the system (the default), or run each suite in its own network namespace",
    );
  }
  return {
    port: server.address().port,
    requests,
    reports,
    url: (host, path = "/") => `https://${host}${path}`,
    /** Requests that reached `host` (lower case) for a page (not a report). */
    pageRequests: (host) => requests.filter((r) => r.host === host && r.path !== "/__report" && r.path !== "/favicon.ico"),
    waitForReport: (accept, options = {}) =>
      waitFor(() => reports.find(accept), { what: "a page report", ...options }),
    async stop() {
      await new Promise((resolve) => {
        server.closeAllConnections?.();
        server.close(() => resolve());
      });
      await rm(dir, { recursive: true, force: true });
    },
  };
}

/**
 * The server of one test file: started before its tests, stopped after them once the answers a
 * test still holds open (`held`, responses) are destroyed. Its fields are there when the tests run.
 */
export function httpsServerForTests({ handle, held = new Set() } = {}) {
  const server = {};
  before(async () => Object.assign(server, await startHttpsServer({ handle })));
  after(async () => {
    for (const res of held) res.destroy();
    await server.stop?.();
  });
  return server;
}
