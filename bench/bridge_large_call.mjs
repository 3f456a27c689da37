// A large page call and the host meanwhile: the round trip of a 20 MB `write_quarvel_json`
// (200,000 small objects) and of a call with one 10 MB string, each with the worst round trip
// of `hostname` calls the page makes every 10 ms while it runs (goal < 100 ms).
// Run from the repository root: node bench/bridge_large_call.mjs [--rounds N]
// (needs the built program and `npm --prefix e2e ci`; starts an Xvfb when DISPLAY is unset).
import { mkdir } from "node:fs/promises";
import { join } from "node:path";
import { makeFolders, startDesktop } from "../e2e/harness/index.mjs";

const at = process.argv.indexOf("--rounds");
const ROUNDS = at >= 0 ? Number(process.argv[at + 1]) : 3;
const GOAL_MS = 100;

/** In the page: starts `call`, calls hostname every 10 ms until it ends, returns both timings. */
async function measure(page, kind) {
  return page.evaluate(async (kind) => {
    const ipc = window.__QUARVEL_IPC__;
    let args;
    if (kind === "write") {
      const processes = Array.from({ length: 200_000 }, (_, i) => ({
        name: `process ${i}`,
        path: `C:/Program Files/Sample/p${i}.exe`,
        args: ["--x", i],
        on: i % 2 === 0,
      }));
      args = { path: "tmp/bench-large.json", json: { processes } };
    } else {
      args = { level: "debug", message: "m".repeat(10 * 1024 * 1024) };
    }
    const command = kind === "write" ? "write_quarvel_json" : "log_event";
    const bytes = JSON.stringify(args).length;
    const trips = [];
    let done = false;
    const probe = (async () => {
      while (!done) {
        const sent = performance.now();
        await ipc.invoke("hostname");
        trips.push({ sent, trip: performance.now() - sent });
        await new Promise((resolve) => setTimeout(resolve, 10));
      }
    })();
    await new Promise((resolve) => setTimeout(resolve, 30));
    const began = performance.now();
    let outcome = "ok";
    // The page's own work (stringifying the arguments and the channel's message) blocks its
    // script before the call leaves; a hostname call waiting meanwhile is held by the page, not
    // the host. Calls sent after the hand-over measure the host alone.
    let handedOver = Infinity;
    try {
      const call = ipc.invoke(command, args);
      handedOver = performance.now();
      await call;
    } catch (error) {
      outcome = String(error).slice(0, 120);
    }
    const took = performance.now() - began;
    await new Promise((resolve) => setTimeout(resolve, 30));
    done = true;
    await probe;
    return {
      bytes,
      took,
      outcome,
      handOver: handedOver - began,
      trips: trips.map((t) => t.trip),
      hostTrips: trips.filter((t) => t.sent >= handedOver).map((t) => t.trip),
    };
  }, kind);
}

const folders = await makeFolders("quarvel-bench-large-");
let app;
try {
  await mkdir(join(folders.root, "tmp"), { recursive: true });
  app = await startDesktop({ args: ["--tray"], folders });
  for (const [kind, what] of [
    ["write", "write_quarvel_json of 200,000 small objects"],
    ["string", "log_event with a 10 MB message"],
  ]) {
    for (let round = 1; round <= ROUNDS; round += 1) {
      const { bytes, took, outcome, handOver, trips, hostTrips } = await measure(app.page, kind);
      const worst = Math.max(...trips);
      const hostWorst = Math.max(...hostTrips);
      const median = [...trips].sort((a, b) => a - b)[Math.floor(trips.length / 2)];
      console.log(
        `${what} (${(bytes / 1e6).toFixed(1)} MB) round ${round}: ${took.toFixed(0)} ms (${outcome}); ` +
          `the page's own hand-over ${handOver.toFixed(0)} ms; hostname meanwhile: ${trips.length} calls, ` +
          `median ${median.toFixed(2)} ms, worst ${worst.toFixed(1)} ms; sent after the hand-over: ${hostTrips.length} ` +
          `calls, worst ${hostWorst.toFixed(1)} ms goal < ${GOAL_MS} ms ${hostWorst < GOAL_MS ? "ok" : "MISSED"}`,
      );
    }
  }
} finally {
  await app?.stop();
  await folders.remove();
}
process.exit(0);
