import { useEffect, useRef, useState } from "react";
import { SkinViewer } from "skinview3d";
import { previewHeight } from "../skinImage";
import { SkinFace } from "./SkinFace";

export interface SkinPreviewProps {
  base64: string;
  model: string;
  size?: number;
}

// The skin in 3D. Without WebGL the stage shows the skin's face in the empty-stage box instead;
// a picture that does not load leaves the canvas empty. The rest of the page goes on as usual.
export function SkinPreview({ base64, model, size = 180 }: SkinPreviewProps) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const height = previewHeight(size);
  // Once the viewer could not get a WebGL context it will not get one later either.
  const [noWebgl, setNoWebgl] = useState(false);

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
      setNoWebgl(true);
    }
    return () => {
      try {
        viewer?.dispose();
      } catch {
        // Already gone with its context.
      }
    };
  }, [base64, model, size, height]);

  if (noWebgl) return <SkinFace base64={base64} />;

  return (
    <canvas ref={canvas} className="sk-preview" width={size} height={height}
      style={{ display: "block", margin: "0 auto", width: size, height }} />
  );
}
