// What the console page shows, read from outside.
import { waitFor } from "./wait.mjs";

/** The footer's status line. */
export const footerText = (app) => app.page.getByTestId("footer-status").textContent();

/** Waits until the footer's status line reads `text`; a failure says what it read last. */
export function waitForFooter(app, text, options = {}) {
  return waitFor(async () => (await footerText(app)) === text, {
    what: `the footer to read "${text}"`,
    timeout: 45_000,
    ...options,
  }).catch(async (error) => {
    throw new Error(`${error.message}; footer: "${await footerText(app).catch(() => "?")}"`);
  });
}
