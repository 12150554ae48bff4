import { useLayoutEffect, useState } from "react";
import { CommandBridge } from "./bridge";

/** A background is played as a video when its path ends in ".mp4" or ".webm", in any case. */
export function isVideoPath(path: string | null | undefined): boolean {
  if (!path) return false;
  const p = path.toLowerCase();
  return p.endsWith(".mp4") || p.endsWith(".webm");
}

/**
 * The data URL of a background file. The previous picture stays until the new answer comes;
 * an answer for a path that is no longer current, or for a view that has gone, is dropped.
 * Asked for before the view is first painted, so the picture arrives a frame sooner.
 */
export function useBackgroundDataUrl(file: string | null): string | null {
  const [url, setUrl] = useState<string | null>(null);
  useLayoutEffect(() => {
    if (file === null) {
      setUrl(null);
      return;
    }
    let current = true;
    CommandBridge.backgrounds.getDataUrl(file).then(
      (answer) => {
        if (current) setUrl(typeof answer === "string" && answer !== "" ? answer : null);
      },
      () => {
        if (current) setUrl(null);
      },
    );
    return () => {
      current = false;
    };
  }, [file]);
  return url;
}
