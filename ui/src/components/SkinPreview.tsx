import { useEffect, useRef } from "react";
import { SkinViewer } from "skinview3d";
import { previewHeight } from "../skinImage";

export interface SkinPreviewProps {
  base64: string;
  model: string;
  size?: number;
}

// The skin in 3D. Without WebGL (or when the picture does not load) the canvas stays empty and
// the rest of the page goes on as usual.
export function SkinPreview({ base64, model, size = 180 }: SkinPreviewProps) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const height = previewHeight(size);

  useEffect(() => {
    const el = canvas.current;
    if (!el) return;
    let viewer: SkinViewer | null = null;
    try {
      viewer = new SkinViewer({ canvas: el, width: size, height });
      viewer.camera.position.set(0, 0, 60);
      viewer.camera.lookAt(0, 0, 0);
      viewer
        .loadSkin(`data:image/png;base64,${base64}`, { model: model === "slim" ? "slim" : "default" })
        .catch(() => {});
    } catch {
      viewer = null;
    }
    return () => {
      try {
        viewer?.dispose();
      } catch {
        // Already gone with its context.
      }
    };
  }, [base64, model, size, height]);

  return (
    <canvas ref={canvas} className="sk-preview" width={size} height={height}
      style={{ display: "block", margin: "0 auto", width: size, height }} />
  );
}
