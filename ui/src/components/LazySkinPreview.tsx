import { lazy, Suspense } from "react";
import { previewHeight } from "../skinImage";
import { SkinFace } from "./SkinFace";
import type { SkinPreviewProps } from "./SkinPreview";

// The 3D viewer is nearly half of the page's script and only the skin overlay shows it, so it
// is fetched when that overlay first opens. Until it is there the stage holds an empty canvas of
// the same size; a viewer that cannot be loaded leaves the skin's face, as one without WebGL.
function EmptyStage({ size = 180 }: SkinPreviewProps) {
  const height = previewHeight(size);
  return (
    <canvas className="sk-preview" width={size} height={height}
      style={{ display: "block", margin: "0 auto", width: size, height }} />
  );
}

const Viewer = lazy(() =>
  import("./SkinPreview").then(
    (m) => ({ default: m.SkinPreview }),
    () => ({ default: ({ base64 }: SkinPreviewProps) => <SkinFace base64={base64} /> }),
  ),
);

export function LazySkinPreview(props: SkinPreviewProps) {
  return (
    <Suspense fallback={<EmptyStage {...props} />}>
      <Viewer {...props} />
    </Suspense>
  );
}
