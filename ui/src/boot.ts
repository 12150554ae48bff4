import { CommandBridge } from "./bridge";
import type { StoreShape } from "./types";

// The store is asked for as soon as this module runs: main.tsx imports it first, so the request
// leaves before the rest of the script (React, the overlays, the 3D viewer) is evaluated and
// the saved settings are on their way while the boot screen appears.
let storeReply: Promise<StoreShape> | null = CommandBridge.store.get();

// The interface font is fetched when text first needs it; asked for now, it is there before the
// first view is painted, so no text is drawn in a fallback font first.
if (typeof document !== "undefined" && document.fonts) {
  for (const weight of [400, 600, 700, 800]) document.fonts.load(`${weight} 16px Inter`).catch(() => {});
}

// The reply started at load, once; later callers (a remount) ask again.
export function takeStoreReply(): Promise<StoreShape> {
  const reply = storeReply ?? CommandBridge.store.get();
  storeReply = null;
  return reply;
}
