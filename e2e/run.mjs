// Runs every end-to-end test file, one at a time, on one display: $DISPLAY when set,
// else an Xvfb with a tray host that lives for the whole run.
import { spawn } from "node:child_process";
import { existsSync, readdirSync } from "node:fs";
import { join, resolve } from "node:path";
import { startDisplay } from "./harness/display.mjs";
import { desktopBin, e2eDir, repoRoot } from "./harness/paths.mjs";

// Playwright requires Node.js 20 or later; the project's scripts use 20.10 or later.
const [major, minor] = process.versions.node.split(".").map(Number);
if (major < 20 || (major === 20 && minor < 10)) {
  const own = join(repoRoot, "build", "node", "bin", "node");
  console.error(
    `the end-to-end tests need Node.js 20.10 or later (Playwright requires Node.js 20+), and this is ${process.version}.\n` +
      (existsSync(own)
        ? "Put the project's own first on PATH, from the repository root:\n"
        : "Run scripts/deps.sh, which unpacks one into build/node, then from the repository root:\n") +
      "    PATH=build/node/bin:$PATH npm --prefix e2e test -- tests/<file>.test.mjs",
  );
  process.exit(1);
}
if (!existsSync(join(e2eDir, "node_modules", "playwright-core"))) {
  console.error("the test dependencies are missing: run `npm --prefix e2e ci` first");
  process.exit(1);
}
if (!existsSync(desktopBin)) {
  console.error(`the program is not built: ${desktopBin} (build it first, or set QUARVEL_DESKTOP_BIN)`);
  process.exit(1);
}

// Test files named on the command line (from this folder or the caller's) run alone; else all.
const testsDir = join(e2eDir, "tests");
const args = process.argv.slice(2);
const named = args.filter((arg) => arg.endsWith(".test.mjs"));
const options = args.filter((arg) => !named.includes(arg));
const files =
  named.length > 0
    ? named.map((arg) => (existsSync(resolve(arg)) ? resolve(arg) : resolve(e2eDir, arg)))
    : readdirSync(testsDir)
        .filter((name) => name.endsWith(".test.mjs"))
        .sort()
        .map((name) => join(testsDir, name));
const reporter = join(e2eDir, "harness", "reporter.mjs");

const own = process.env.DISPLAY ? null : await startDisplay();
const display = process.env.DISPLAY || own.display;

const runner = spawn(process.execPath, ["--test", "--test-concurrency=1", `--test-reporter=${reporter}`, ...options, ...files], {
  stdio: "inherit",
  env: { ...process.env, DISPLAY: display },
  detached: true, // its own process group, ended whole
});
const endRun = (sig) => {
  try {
    process.kill(-runner.pid, sig);
  } catch {}
};
for (const sig of ["SIGINT", "SIGTERM"]) process.on(sig, () => endRun(sig));
// A test file whose helpers outlive it would keep the run waiting for ever: give up instead.
const LIMIT_MIN = Number(process.env.QUARVEL_E2E_LIMIT_MIN || 45);
const watchdog = setTimeout(() => {
  console.error(`the end-to-end run took longer than ${LIMIT_MIN} minutes: ending it`);
  endRun("SIGKILL");
}, LIMIT_MIN * 60_000);
const code = await new Promise((resolve) => runner.on("exit", (c, sig) => resolve(c ?? (sig ? 1 : 0))));
clearTimeout(watchdog);
if (own) await own.stop();
process.exit(code);
