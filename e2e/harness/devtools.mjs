// Starts a program whose web engine serves the DevTools protocol on a port of its own: the
// desktop program and the viewer alike.
import { closeSync, openSync, readFileSync } from "node:fs";
import { createServer } from "node:net";
import { isRunning, spawnTracked, terminate } from "./processes.mjs";
import { GiveUp, readText, waitFor } from "./wait.mjs";

/** A TCP port on 127.0.0.1 that is free now. */
export async function freePort() {
  return new Promise((resolvePort, reject) => {
    const server = createServer();
    server.unref();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolvePort(port));
    });
  });
}

/** The last `max` characters of the file at `path` ("" when it cannot be read). */
export function outputTail(path, max = 4000) {
  try {
    const text = readFileSync(path, "utf8");
    return text.length > max ? "…" + text.slice(-max) : text;
  } catch {
    return "";
  }
}

/** How often a start is made again when its debugging port was taken meanwhile. */
export const PORT_TRIES = 5;

/**
 * Waits until the web engine says where its debugging server listens. Resolves true when it
 * listens on `port`, false when it could not bind it (taken by another process since it was
 * picked); throws when the program ends first or says nothing within `timeout`.
 */
async function debuggingServer(child, outputFile, port, timeout, name) {
  const listening = `DevTools listening on ws://127.0.0.1:${port}/`;
  return waitFor(
    async () => {
      const text = await readText(outputFile);
      if (text.includes(listening)) return "listening";
      if (/Cannot start http server for devtools|Couldn't start the inspector server/.test(text)) return "taken";
      if (!isRunning(child)) throw new GiveUp(`${name} ended (code ${child.exitCode}, signal ${child.signalCode})`);
      return null;
    },
    { timeout, interval: 100, what: `${name}'s debugging server on port ${port}` },
  ).then((state) => state === "listening");
}

/**
 * Starts `program` with `args` and `env(port)` (the environment that names the debugging port
 * to the engine), in its own process group with its output in a new file from `outputFile()`.
 * The port comes from `pickPort` (default: one free now); when another process takes it before
 * the engine binds it, that start is ended and made again on another port, up to `tries` times.
 * Resolves { child, port, outputFile } once the engine listens. Throws, with the program's
 * output, when the program ends first, its engine says nothing within `timeout`, or the port
 * was taken on every try; nothing of the program is left running then.
 */
export async function startWithDebugging({
  program,
  args = [],
  cwd,
  env,
  outputFile,
  timeout = 90_000,
  name = "the program",
  pickPort = freePort,
  tries = PORT_TRIES,
}) {
  for (let attempt = 1; ; attempt += 1) {
    const port = await pickPort();
    const file = outputFile();
    const out = openSync(file, "a");
    const child = spawnTracked(program, args, {
      cwd,
      env: env(port),
      stdio: ["ignore", out, out],
      detached: true, // own process group: the web engine's helpers end with it
    });
    closeSync(out);
    if (child.pid === undefined) throw new Error(`could not start ${program}: ${(await child.exited).error.message}`);
    let listening;
    try {
      listening = await debuggingServer(child, file, port, timeout, name);
    } catch (error) {
      await terminate(child);
      throw new Error(`${error.message}\n--- output of ${name} ---\n${outputTail(file)}`);
    }
    if (listening) return { child, port, outputFile: file };
    await terminate(child);
    if (attempt === tries) {
      throw new Error(`the debugging port of ${name} was taken on each of ${tries} starts\n--- output ---\n${outputTail(file)}`);
    }
  }
}
