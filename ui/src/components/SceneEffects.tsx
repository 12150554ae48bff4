import { memo } from "react";
import { sceneLayer } from "../sceneEffects";

export interface SceneEffectsProps {
  bgId: string | null;
}

// Built once per background id; all motion runs in the stylesheet.
export const SceneEffects = memo(function SceneEffects({ bgId }: SceneEffectsProps) {
  const layer = sceneLayer(bgId);
  if (layer === null) return null;
  return (
    <div className={`fx fx-${layer.key}`} aria-hidden="true">
      {layer.elements.map((el, i) => (
        <div key={i} className={el.className} style={el.style} />
      ))}
    </div>
  );
});
