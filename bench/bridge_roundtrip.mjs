// Round trips of a host command through the page's bridge, timed inside the page:
// N sequential calls of `hostname`, then N calls started at once.
// Run from the repository root: node bench/bridge_roundtrip.mjs [N]
// (needs the built program and `npm --prefix e2e ci`; starts an Xvfb when DISPLAY is unset).
import { makeFolders, startDesktop } from "../e2e/harness/index.mjs";

const N = Number(process.argv[2] ?? 1000);
const WARMUP = 50;

async function measure(page, n, concurrent) {
  return page.evaluate(
    async ({ n, concurrent }) => {
      const ipc = window.__QUARVEL_IPC__;
      const one = async () => {
        const began = performance.now();
        await ipc.invoke("hostname");
        return performance.now() - began;
      };
      const began = performance.now();
      let times;
      if (concurrent) {
        times = await Promise.all(Array.from({ length: n }, one));
      } else {
        times = [];
        for (let i = 0; i < n; i += 1) times.push(await one());
      }
      return { times, total: performance.now() - began };
    },
    { n, concurrent },
  );
}

function summary(name, { times, total }) {
  const sorted = [...times].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.ceil(q * sorted.length) - 1)];
  const ms = (v) => `${v.toFixed(3)} ms`;
  const goals = name === "sequential" ? `   goals: p50 < 0.5 ms ${at(0.5) < 0.5 ? "ok" : "MISSED"}, p99 < 2 ms ${at(0.99) < 2 ? "ok" : "MISSED"}` : "";
  console.log(
    `${name.padEnd(12)} n=${sorted.length}  median ${ms(at(0.5))}  p99 ${ms(at(0.99))}  ` +
      `max ${ms(sorted.at(-1))}  total ${ms(total)}  (${((sorted.length / total) * 1000).toFixed(0)} calls/s)${goals}`,
  );
}

const folders = await makeFolders("quarvel-bench-");
let app;
try {
  app = await startDesktop({ args: ["--tray"], folders });
  await measure(app.page, WARMUP, false);
  summary("sequential", await measure(app.page, N, false));
  summary("concurrent", await measure(app.page, N, true));
} finally {
  await app?.stop();
  await folders.remove();
}
process.exit(0);
