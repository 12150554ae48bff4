import { useEffect, useReducer } from "react";

// The sign-in view needs neither the main view nor the overlays (nor the animation library,
// the tooltips and dialogs they use), so they come in a chunk of their own: fetched when a
// signed-in view or an overlay is wanted, or earlier when one is likely (a saved session, the
// player starting to use the sign-in form).
export type MainViewParts = typeof import("./mainViewParts");

let parts: MainViewParts | null = null;
let loading: Promise<MainViewParts> | null = null;

export function loadMainViewParts(): Promise<MainViewParts> {
  if (!loading) {
    loading = import("./mainViewParts").then(
      (m) => (parts = m),
      (reason) => {
        loading = null; // tried again at the next need
        throw reason;
      },
    );
  }
  return loading;
}

// The parts once they are there (null until then); asks for them while `wanted`.
export function useMainViewParts(wanted: boolean): MainViewParts | null {
  const [, arrived] = useReducer((n: number) => n + 1, 0);
  useEffect(() => {
    if (!wanted || parts) return;
    let live = true;
    loadMainViewParts().then(
      () => live && arrived(),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [wanted]);
  return parts;
}
