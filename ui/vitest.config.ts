import { defineConfig } from "vitest/config";

export default defineConfig({
  define: {
    __BAYDOCK_ANALYTICS_ENDPOINT__: JSON.stringify("http://127.0.0.1:9/capture/"),
    __BAYDOCK_ANALYTICS_KEY__: JSON.stringify("test-key"),
  },
  test: {
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    environment: "node",
    testTimeout: 10000,
  },
});
