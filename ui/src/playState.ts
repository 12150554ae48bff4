// The launch state the play bar shows, driven by the play button, the launch reply and the
// game events. Every step starts from the state current when it arrives.
import type { PlayState, ProgressPayload } from "./types";

export interface PlayView {
  state: PlayState;
  progress: ProgressPayload | null;
}

export type PlayEvent =
  | { kind: "play" }
  | { kind: "refused" }
  | { kind: "progress"; payload: ProgressPayload }
  | { kind: "state"; payload: unknown }
  | { kind: "exit" }
  | { kind: "error" };

export const INITIAL_PLAY: PlayView = { state: "idle", progress: null };

export const PREPARING: ProgressPayload = { stage: "Подготовка", done: 0, total: 1, speed: 0 };

export function nextPlay(cur: PlayView, ev: PlayEvent): PlayView {
  switch (ev.kind) {
    case "play":
      return { state: "working", progress: PREPARING };
    case "refused":
    case "error":
      return { state: "idle", progress: null };
    case "progress":
      return { state: cur.state === "running" ? "running" : "working", progress: ev.payload };
    case "state":
      return { state: ev.payload === "running" ? "running" : "idle", progress: null };
    case "exit":
      return { state: "idle", progress: cur.progress };
  }
}
