// The harness's starts of both programs: a DevTools port that another process takes between its
// pick and the engine's bind ends that start, and the program is started again on another port.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:net";
import { readdir } from "node:fs/promises";
import { readText, startForTest } from "../harness/index.mjs";
import { freePort } from "../harness/devtools.mjs";
import { startHttpsServer } from "../harness/https-server.mjs";
import { startViewerForTest } from "../harness/viewer.mjs";

const TEST_TIMEOUT = 180_000;

/** A port held by this process until the test ends. */
async function heldPort(t) {
  const holder = createServer();
  await new Promise((resolve, reject) => {
    holder.once("error", reject);
    holder.listen(0, "127.0.0.1", resolve);
  });
  t.after(() => new Promise((resolve) => holder.close(resolve)));
  return holder.address().port;
}

test("a debugging port taken before the engine binds it: the start is made again on another port", { timeout: TEST_TIMEOUT }, async (t) => {
  const server = await startHttpsServer();
  t.after(() => server.stop());
  const programs = [
    ["the desktop program", (t, pickPort) => startForTest(t, { args: ["--tray"], pickPort }), "desktop-"],
    ["the viewer", (t, pickPort) => startViewerForTest(t, { server, pickPort }), "viewer-"],
  ];
  for (const [name, start, outputPrefix] of programs) {
    await t.test(name, async (t) => {
      const taken = await heldPort(t);
      const picked = [];
      const pickPort = async () => {
        const port = picked.length === 0 ? taken : await freePort();
        picked.push(port);
        return port;
      };
      const app = await start(t, pickPort);
      assert.equal(picked.length, 2, `ports picked: ${picked.join(", ")}`);
      assert.equal(app.port, picked[1]);
      assert.equal(app.isRunning(), true);
      // The first start's engine said that it could not listen, and that start was ended.
      const number = (file) => Number(/(\d+)\.out$/.exec(file)[1]);
      const outputs = (await readdir(app.folders.base))
        .filter((f) => f.startsWith(outputPrefix))
        .sort((a, b) => number(a) - number(b));
      assert.equal(outputs.length, 2, outputs.join(", "));
      const first = await readText(`${app.folders.base}/${outputs[0]}`);
      assert.match(first, /Cannot start http server for devtools|Couldn't start the inspector server/);
    });
  }
});
