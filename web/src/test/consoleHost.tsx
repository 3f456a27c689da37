// The fake host a whole console starts against, shared by the tests that render <App />.

import { act, render } from "@testing-library/react";
import App from "../App";
import { FakeHost, JsonText, flushPromises, installFakeHost } from "../lib/host.testing";
export { stubResizeObserver } from "./dom";

/** What the console asks the host at start-up, answered as a quiet machine would. */
export const STARTUP_ANSWERS: Readonly<Record<string, unknown>> = {
  hostname: "kiosk-7",
  startup_link_enabled: false,
  screen_recording_granted: null,
  accessibility_granted: null,
  clipboard_sharing: null,
  appearance_theme: "dark",
  kelpo_viewer_installed: false,
  launch_args: ["quarvel-desktop.exe"],
  sidebar_width: 288,
  sidebar_collapsed: false,
  "plugin:window|is_maximized": false,
};

export interface ConsoleHostOptions {
  /** The configuration file's text, read anew on every read. */
  config: () => string;
  /** The answer for any other watched file (default: an empty object). */
  otherFile?: (path: string) => unknown;
  /** Start-up answers that differ from STARTUP_ANSWERS. */
  answers?: Record<string, unknown>;
}

/** Installs a fake host that answers the console's start-up and its file reads. */
export function installConsoleHost({ config, otherFile = () => ({}), answers = {} }: ConsoleHostOptions): FakeHost {
  const fake = installFakeHost();
  fake.on("read_quarvel_json", (args) => {
    const path = String(args.path);
    return path === "config/config.json" ? new JsonText(config()) : otherFile(path);
  });
  for (const [cmd, answer] of Object.entries({ ...STARTUP_ANSWERS, ...answers })) fake.on(cmd, () => answer);
  return fake;
}

/** Renders the console and lets its start-up reads settle. */
export async function renderApp(rounds = 10) {
  const view = render(<App />);
  await act(() => flushPromises(rounds));
  return view;
}
