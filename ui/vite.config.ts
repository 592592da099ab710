import tailwindcss from "@tailwindcss/vite";
import react from "@vitejs/plugin-react";
import { defineConfig } from "vite";

import { pageSettings } from "./page-settings.ts";

const settings = pageSettings(process.env);

export default defineConfig({
  plugins: [react(), tailwindcss()],
  define: {
    __BAYDOCK_ANALYTICS_ENDPOINT__: JSON.stringify(settings.analyticsEndpoint),
    __BAYDOCK_ANALYTICS_KEY__: JSON.stringify(settings.analyticsKey),
  },
  // The texts of 33 languages are the bulk of the page: as JSON text they parse much
  // faster at start than as object literals.
  json: { stringify: true },
  build: {
    // The tests build a page of their own (pointed at their capture server) elsewhere.
    outDir: process.env.BAYDOCK_PAGE_OUT_DIR || "dist",
    emptyOutDir: true,
    // The program serves exactly the files it embeds: the logo stays a file of its own.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    // One script by design (plus the path helpers): the program embeds the page whole.
    chunkSizeWarningLimit: 1024,
  },
});
