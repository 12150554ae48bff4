import { CommandBridge } from "./bridge";
import type { StoreShape } from "./types";

// The store is asked for as soon as the script runs, before React's first render and paint, so
// the saved settings are on their way while the boot screen appears.
let storeReply: Promise<StoreShape> | null = null;

export function startBoot(): void {
  storeReply = CommandBridge.store.get();
}

// The reply started by startBoot, once; later callers (a remount) ask again.
export function takeStoreReply(): Promise<StoreShape> {
  const reply = storeReply ?? CommandBridge.store.get();
  storeReply = null;
  return reply;
}
