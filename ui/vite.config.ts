import { defineConfig } from "vitest/config";

declare const process: { env: Record<string, string | undefined> };

// One page, one stylesheet, one font and the scripts: the first script holds what the boot
// screen and the sign-in view need; the main view with the overlays, and the 3D skin viewer, are
// chunks of their own, loaded when they are first needed. The program embeds exactly this output.
// The site's domain and the game server's address are fixed when the program is built; the
// build passes the same values it gives the back end.
const env = (name: string, fallback: string) => process.env[name] || fallback;
// The version has one source, the CMake project; only the page's own tests run without it.
const appVersion = process.env.VELKORAN_VERSION || (process.env.VITEST ? "0.0.0-test" : "");
if (!appVersion) throw new Error("VELKORAN_VERSION is not set: the page is built through CMake (tools/build-ui.sh)");

export default defineConfig({
  base: "./",
  define: {
    __VK_APP_VERSION__: JSON.stringify(appVersion),
    __VK_SITE_DOMAIN__: JSON.stringify(env("VELKORAN_SITE_DOMAIN", "velkoran.net")),
    __VK_GAME_SERVER_HOST__: JSON.stringify(env("VELKORAN_GAME_SERVER_HOST", "play.velkoran.net")),
  },
  esbuild: { jsx: "automatic" },
  build: {
    target: "es2022",
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: false,
    // The 3D skin viewer is one big chunk by nature; no size warning for it.
    chunkSizeWarningLimit: 600,
    rollupOptions: {
      // Libraries mark their modules "use client" for server rendering; irrelevant here.
      onwarn(warning, warn) {
        if (warning.code === "MODULE_LEVEL_DIRECTIVE") return;
        warn(warning);
      },
      output: {
        // The stylesheet carries the page's name, like the script.
        assetFileNames: (info) =>
          (info.names ?? []).some((n) => n.endsWith(".css"))
            ? "assets/index-[hash][extname]"
            : "assets/[name]-[hash][extname]",
      },
    },
  },
  // Vitest's own server: the loopback address, not a name the machine must resolve.
  server: { host: "127.0.0.1" },
  test: {
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
  },
});
