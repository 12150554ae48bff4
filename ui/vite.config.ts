import { defineConfig } from "vitest/config";

declare const process: { env: Record<string, string | undefined> };

// One page, one script, one stylesheet, one font: the program embeds exactly this output.
// The site's domain and the game server's address are fixed when the program is built; the
// build passes the same values it gives the back end.
const env = (name: string, fallback: string) => process.env[name] || fallback;

export default defineConfig({
  base: "./",
  define: {
    __VK_SITE_DOMAIN__: JSON.stringify(env("VELKORAN_SITE_DOMAIN", "velkoran.net")),
    __VK_GAME_SERVER_HOST__: JSON.stringify(env("VELKORAN_GAME_SERVER_HOST", "play.velkoran.net")),
  },
  esbuild: { jsx: "automatic" },
  build: {
    target: "es2022",
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: false,
    // The page is one script by design (the 3D skin viewer included); no size warning for it.
    chunkSizeWarningLimit: 1500,
    rollupOptions: {
      // Libraries mark their modules "use client" for server rendering; irrelevant here.
      onwarn(warning, warn) {
        if (warning.code === "MODULE_LEVEL_DIRECTIVE") return;
        warn(warning);
      },
      output: {
        inlineDynamicImports: true,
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
