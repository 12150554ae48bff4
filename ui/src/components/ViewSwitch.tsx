import { useEffect, useRef, useState, type DOMAttributes, type ReactNode } from "react";

// One view of the shell below the title bar, with its entry and exit (CSS animations of the
// stylesheet, as `animation` values).
export interface SwitchedView {
  key: string;
  className: string;
  enter: string;
  exit: string;
  exitMs: number;
  node: ReactNode;
  handlers?: DOMAttributes<HTMLDivElement>;
}

// Shows one view at a time. When the key changes, the view on screen plays its exit to the end,
// as it was last drawn, and only then the next view mounts and plays its entry; the first view
// plays its entry too.
export function ViewSwitch({ view }: { view: SwitchedView }) {
  const [shownKey, setShownKey] = useState(view.key);
  const last = useRef(view);
  if (view.key === shownKey) last.current = view;
  const shown = last.current;
  const leaving = shown.key !== view.key;

  // The end of the exit normally comes as the animation's end; the timer covers a window that
  // does not run animations at that moment.
  const nextKey = view.key;
  useEffect(() => {
    if (!leaving) return;
    const timer = setTimeout(() => setShownKey(nextKey), shown.exitMs + 100);
    return () => clearTimeout(timer);
  }, [leaving, nextKey, shown.exitMs]);

  return (
    <div key={shown.key} className={shown.className} style={{ animation: leaving ? shown.exit : shown.enter }}
      {...shown.handlers}
      onAnimationEnd={(e) => {
        if (leaving && e.target === e.currentTarget) setShownKey(nextKey);
      }}>
      {shown.node}
    </div>
  );
}
