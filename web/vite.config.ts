import { fileURLToPath } from "node:url";
import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";

// The desktop host embeds whatever lands in desktop/dist; its web engine is Chromium 102.
const root = fileURLToPath(new URL(".", import.meta.url));

export default defineConfig({
  root,
  plugins: [react()],
  server: {
    host: "127.0.0.1",
    port: 1420,
    strictPort: true,
  },
  build: {
    target: "chrome102",
    cssTarget: "chrome102",
    assetsInlineLimit: 0,
    outDir: fileURLToPath(new URL("../desktop/dist", import.meta.url)),
    emptyOutDir: true,
    // The page is one script by design (check-dist holds the file set) and the host serves it
    // from its own embedded resources, so the web's 500 kB download hint does not apply; the
    // limit still flags a bundle that doubles.
    chunkSizeWarningLimit: 1024,
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}", "scripts/**/*.test.mjs"],
    // jsdom tests that type into forms are slow on a small, busy machine; the
    // limit only catches a hung test.
    testTimeout: 30_000,
  },
});
